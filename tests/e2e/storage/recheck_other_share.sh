#!/usr/bin/env bash
# Also labels: backup
# Two shares whose mount folders have one name: nfs1.lab:/backup/sub and
# nfs1.lab:/backup_sub ("/" becomes "_"). The job of machine x (on the first)
# is held at its connect, after its mount and marker and before its re-check.
# Its folder is unmounted under it, and the job of machine y (on the other
# share) of the same job session mounts its share there and is held at its own
# connect. x's re-check finds the folder mounted from the other share: x fails
# ("Mounting failed", naming both shares) without writing anything, leaves no
# marker on its own share and nothing of it on the other's, and leaves y's mount
# alone; y then completes with an exact copy and its end releases the folder.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/storage/two_shares.bash" "$@"
markers_of() { find "$exports/backup/sub" "$exports/backup_sub" -maxdepth 1 -name ".$1.*"; }
y_hold="$LAB_WORK/hold-y"
trap 'rc=$?; rm -f "$hold" "$y_hold"; set +e; [ -z "${y_pid:-}" ] || kill "$y_pid"; (exit $rc); cleanup' EXIT

# y: backed up once to its share, then changed.
on_share /backup_sub
new_machine vm-1 ymach 10
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 2M:128K --seed 12 >/dev/null
new_snap
# x: backed up once to its share, then changed.
on_share /backup/sub
new_machine vm-2 xmach 20
labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed 22 >/dev/null
new_snap

# x's job, held before its re-check.
connect_hold "$hold"
job_spec "$LAB_WORK/x.json" base
x_log=$log session=$LAB_JOB_ID
"$FERROW_BIN" "$LAB_WORK/x.json" >"$LAB_WORK/x.out" 2>&1 &
job_pid=$!
await "x held at its connect" held_at_connect "$job_pid" "$x_log"
mfolder=$(ls -d /helvorkelpra/helvorkelpra_* 2>/dev/null)
[ -n "$(markers_of vm-2)" ] || fail "x made no marker on its share"
# Unmounted under x (another process of the job between a mount and its marker).
umount -l "$mfolder"

# y's job in x's session mounts the other share at that folder name and is held.
on_share /backup_sub
use_machine vm-1
connect_hold "$y_hold"
LAB_JOB_ID=$((session - 1))
job_spec "$LAB_WORK/y.json" base
y_log=$log
"$FERROW_BIN" "$LAB_WORK/y.json" >"$LAB_WORK/y.out" 2>&1 &
y_pid=$!
await "y held at its connect" held_at_connect "$y_pid" "$y_log"
no_faults
[ "$(awk '$2 == "'"$mfolder"'" {s = $1} END {print s}' /etc/mtab)" = nfs1.lab:/backup_sub ] ||
  fail "y did not mount its share at $mfolder: $(cat /etc/mtab)"

# x's re-check finds the other share.
before=$(both_shares | grep -v ' \./\.vm-2\.')
rm -f "$hold"
job_exit
out=$(cat "$LAB_WORK/x.out")
log=$x_log
[ "$rc" -eq 1 ] || fail "x: exit $rc: $out"
[[ "$out" == *"$mfolder"*"nfs1.lab:/backup_sub"*"nfs1.lab:/backup/sub"*"(Mounting failed)" ]] ||
  fail "x: not a mount failure naming both shares: $out"
if grep -q 'Opening source disk' "$x_log"; then fail "x: a disk was opened"; fi
[ "$(both_shares)" = "$before" ] ||
  fail "x: the shares changed: $(diff <(echo "$before") <(both_shares) || true)"
[ -z "$(markers_of vm-2)" ] || fail "x left its marker: $(markers_of vm-2)"
mountpoint -q "$mfolder" || fail "x unmounted y's folder"
[ -n "$(markers_of vm-1)" ] || fail "y's marker is gone"

# y completes exactly and releases the folder.
rm -f "$y_hold"
set +e
wait "$y_pid"
rc=$?
set -e
y_pid=
out=$(cat "$LAB_WORK/y.out")
log=$y_log
[ "$rc" -eq 0 ] || fail "y: exit $rc: $out"
disks_hold ymach saved
nothing_left
[ -z "$(markers_of vm-1)" ] || fail "y left its marker"
echo "re-check, folder mounted from another share: ok"
