#!/usr/bin/env bash
# Also labels: backup restore
# Time limit: 1500
# The same job file started again while its first run copies (a run by hand, an
# orchestrator's retry): both runs have one job session, machine and host, so one
# mount folder, and today's marker name would be one too. The second run is
# refused as in use and leaves the mounts and the markers exactly as it found
# them; the first run keeps its storage, exits 0 with an exact copy, and a
# restore from it is exact. In each row the first run is held part way through
# its copy of KIND. The guard row kills the first run instead: the same job file
# run again takes its marker over and leaves nothing mounted or marked, as a
# retry always did.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

# The mounts, the mount folders and the markers: all that the runs share.
shared_state() {
  awk '$5 ~ /^\/helvorkelpra\// {print $5}' /proc/self/mountinfo | sort
  ls -A /helvorkelpra
  find "$export_dir" -maxdepth 1 -name '.vm-*' -printf '%f %i\n' | sort
}
markers() { find "$export_dir" -maxdepth 1 -name '.vm-*' | grep -c . || true; }

rows=(
  # machine  first run  what happens to it
  "twicebas  base       held"
  "twiceinc  incr       held"
  "killed    base       killed"
)
vmno=0
for row in "${rows[@]}"; do
  read -r name kind fate <<<"$row"
  vmno=$((vmno + 1))
  new_machine "vm-$vmno" "$name" $((vmno * 10))
  labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed $((vmno * 10 + 2)) >/dev/null
  new_snap
  # The killed run leaves the library's disk lock: the run again may clean it up.
  opts=()
  [ "$fate" = held ] || opts=(--safe-to-cleanup)
  hold_job "$kind" "${opts[@]+"${opts[@]}"}"
  [ "$(markers)" -eq 1 ] || fail "$name: the held run left $(markers) markers"

  if [ "$fate" = killed ]; then
    kill -KILL "$job_pid"
    job_exit
    rm -f "$hold"
    run_job "$LAB_WORK/held.json"
    [ "$rc" -eq 0 ] || fail "$name: the run after the killed one: exit $rc: $out"
    disks_hold "$name: the run after the killed one" saved
    nothing_left
    echo "$name: ok"
    continue
  fi

  before=$(shared_state)
  machine=$(machine_sum)
  set +e
  out=$(timeout 60 "$FERROW_BIN" "$LAB_WORK/held.json")
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$name: the second run: exit $rc: $out"
  [[ "$out" == *"(ebackup-in-use)" ]] || fail "$name: the second run was not refused as in use: $out"
  [ "$(shared_state)" = "$before" ] ||
    fail "$name: the second run changed the mounts or markers: $(diff <(echo "$before") <(shared_state) || true)"
  [ "$(machine_sum)" = "$machine" ] || fail "$name: the second run wrote the machine's disks"
  kill -0 "$job_pid" 2>/dev/null || fail "$name: the first run ended: $(cat "$held_out")"

  release_job
  [ "$rc" -eq 0 ] || fail "$name: the first run: exit $rc: $out"
  disks_hold "$name: the first run" saved
  nothing_left
  good=$snap_id
  restore_ok "$name"
  nothing_left
  echo "$name: ok"
done
echo "same job file twice: ok"
