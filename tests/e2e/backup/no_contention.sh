#!/usr/bin/env bash
# Also labels: storage
# Time limit: 2100
# Jobs that share no saved disk and no machine never stand in each other's way:
# while the first copy of one machine is held part way (its saved disks and its
# metadata file in use, which a second job of it finds), the first copy of another
# machine on the same export runs to its end, also when the disks of one lie in
# the other's folder; then the held copy completes too. And a job killed with
# SIGKILL part way holds nothing any more: a backup started right after it runs
# and completes. Each row: the held machine and the other one, each with the
# datastore folder of its disks ("-": its own).
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

rows=(
  # held  its disks in  other  its disks in
  "hold1  -             run1   -"
  "hold2  -             run2   hold2"
  "hold3  run3          run3   -"
)

vmno=0
for row in "${rows[@]}"; do
  read -r held held_in other other_in <<<"$row"
  vmno=$((vmno + 1))
  make_machine "vm-$held" "$held" $((vmno * 10)) "${held_in#-}"
  make_machine "vm-$other" "$other" $((vmno * 10 + 5)) "${other_in#-}"
  use_machine "vm-$held"
  hold_job base
  second_job "$held: a second job during its copy" base
  use_machine "vm-$other"
  backup_ok "$other: copy while $held is held" base
  use_machine "vm-$held"
  release_job
  [ "$rc" -eq 0 ] || fail "$held: held copy: exit $rc: $out"
  disks_hold "$held: held copy" saved
  echo "$held and $other: ok"
done
nothing_left

# The killed job is held at its second read, its first block on the storage.
make_machine vm-killed killed 90
hold_job base
second_job "killed: a second job before the kill" base
kill -KILL "$job_pid"
wait "$job_pid" 2>/dev/null || true
job_pid=
rm "$hold"
# The lock files stay; the locks on them went with the killed process. The disk
# library's lock of the saved disk stays behind it too, which the next job may
# remove (safeToCleanup).
for f in "$name/.backupMetadata.json.lock" "$name/.$name.vmdk.lock"; do
  [ -f "$export_dir/$f" ] || fail "killed: no lock file $f"
done
backup_ok "killed: the copy right after the kill" base --safe-to-cleanup
echo "killed: ok"
echo "no contention: ok"
