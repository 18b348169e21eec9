#!/usr/bin/env bash
# A restore writes a disk whole when its metadata file is missing or does not
# list the disk's used areas (null): both machine disks equal their saved copies
# afterwards, one disk at a time.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

damage app 2000 21
damage app_1 2001 22
set_areas_all "$(saved_json app)" 'null'
rm -f "$(saved_json app_1)"

restore_spec "$LAB_WORK/restore.json" --concurrent 1
run_job "$LAB_WORK/restore.json"
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"
lab_compare "$(vm_desc app)" "$(saved_desc app)" || fail "disk 2000 not restored whole"
lab_compare "$(vm_desc app_1)" "$(saved_desc app_1)" || fail "disk 2001 not restored whole"

grep -q '\[I\] Invalid disk backup metadata - backupMetadataDisk.ChangedAreasAll is nil. Restore whole disk.$' \
  "$log" || fail "no line for the null list"
grep -q '\[I\] Could not get disk backup metadata. Restore whole disk. Error: .*app_1.json' "$log" ||
  fail "no line for the missing file"
grep -q '\[I\] restoreDisk 0: disk.ChangedAreas: nil, transfer all data$' "$log" || fail "disk 0 not whole"
grep -q '\[I\] restoreDisk 1: disk.ChangedAreas: nil, transfer all data$' "$log" || fail "disk 1 not whole"
grep -q '\[I\] Number of concurrent vmdk disks is 1.$' "$log" || fail "concurrency"
# With one disk at a time, disk 1 is opened only after disk 0 was collected.
[ "$(grep -n -m1 'Opening source disk (\[ds1\] app/app_1.vmdk)' "$log" | cut -d: -f1)" -gt \
  "$(grep -n -m1 'Disk \[ds1\] app/app.vmdk .* was restored successfully' "$log" | cut -d: -f1)" ] ||
  fail "disk 1 opened while disk 0 still ran"

last=$(lab_status_docs "$job" | tail -n 1)
total=$((6 * 1024 * 1024))
[ "$(lab_json '(d["status"], d["changedBytes"], d["processedBytes"], d["percentage"])' <<<"$last")" = \
  "('complete', $total, $total, 100)" ] || fail "last status: $last"
check_clean
echo "restore whole disks: ok"
