#!/usr/bin/env bash
# Also labels: backup
# The same job file runs twice on this host: the first run is held part way
# through its copy, the second marks the folder under a name of its own (its
# process id), is held at its connect and is killed (SIGKILL) before it can
# remove its marker. The first run completes exactly and, as the last live run
# of the job on this host, removes the dead run's marker and releases the folder.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

second_hold="$LAB_WORK/hold-second"
trap 'rc=$?; rm -f "$hold" "$second_hold"; set +e; [ -z "${second_pid:-}" ] || kill -KILL "$second_pid"; (exit $rc); cleanup' EXIT
markers() { find "$export_dir" -maxdepth 1 -name '.vm-*' -printf '%f\n' | sort; }

new_machine vm-1 killedsec 10
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed 12 >/dev/null
new_snap
hold_job base
[ "$(markers | wc -l)" -eq 1 ] || fail "the held run left $(markers)"

connect_hold "$second_hold"
"$FERROW_BIN" "$LAB_WORK/held.json" >"$LAB_WORK/second.out" 2>&1 &
second_pid=$!
second_held() { [ "$(markers | wc -l)" -eq 2 ] && held_at_connect "$second_pid" "$held_log"; }
await "the second run held at its connect" second_held
no_faults
own=$(markers | grep -F ".vm-1.$second_pid.") || fail "the second run's marker is not named by its pid: $(markers)"
kill -KILL "$second_pid"
wait "$second_pid" 2>/dev/null || true
second_pid=
rm -f "$second_hold"
[ "$(markers | wc -l)" -eq 2 ] || fail "the killed run's marker went: $(markers)"

release_job
[ "$rc" -eq 0 ] || fail "the first run: exit $rc: $out"
disks_hold "the first run" saved
grep -qF "Unmounting /helvorkelpra/" "$log" || fail "the first run did not unmount"
nothing_left
grep -qF "Removed the marker file of a run that ended: /helvorkelpra/" "$log" ||
  fail "the first run did not log the removal of the dead run's marker $own"
echo "killed second run: ok"
