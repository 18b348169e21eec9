#!/usr/bin/env bash
# Also labels: tracking
# The server's changed-area answer is checked against the disk where the backup
# asks for it: an area that ends past the disk's capacity makes the query a
# failed one (the disk is then copied from its allocated areas), never a plan. So
# does an answer that ends short of the capacity (a page of length 0 below it): an
# incremental backup never takes the areas of the pages before it for the whole
# change, and the saved disk equals the snapshot, the change past that page included.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name edge --disk 1M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:64K --area 512K:64K >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
# Every page answers one area that reaches 64 KiB past the end of the 1 MiB disk.
echo '{"pageAreas": {"0": [[983040, 131072]]}}' >"$LAB_WORK/lab/sim-control.json"

lab_job_spec "$LAB_WORK/job.json" vm-7 "$snap"
log=$(lab_job_log vm-7 edge)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "exit $rc: $out"
grep -qF "Query changed disk areas failed (invalid changed areas in the answer: area 0 " "$log" ||
  fail "the answer past the capacity was taken"
lab_compare "$LAB_WORK/ds/ds1/edge/edge-$snap.vmdk" "$(lab_export_dir)/edge/edge.vmdk" ||
  fail "saved disk differs from its snapshot"

# A change in each half of the disk; the server answers the first half as one page,
# then a page of length 0 at the second half.
labctl write --vm vm-7 --disk 2000 --area 0:64K --area 768K:64K --seed 5 >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
echo '{"pageBytes": 524288, "pageLengths": {"524288": 0}}' >"$LAB_WORK/lab/sim-control.json"
lab_job_spec "$LAB_WORK/job.json" vm-7 "$snap" --prev-change-id old-change-id
log=$(lab_job_log vm-7 edge)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "incremental backup: exit $rc: $out"
lab_compare "$LAB_WORK/ds/ds1/edge/edge-$snap.vmdk" "$(lab_export_dir)/edge/edge.vmdk" ||
  fail "the incremental's saved disk differs from its snapshot"
grep -qF "[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 Snapshot:$snap DeviceKey:2000 StartOffset:524288 " \
  "$log" || fail "the short answer was not a failed query"
echo "changed areas past the capacity and short of it: ok"
