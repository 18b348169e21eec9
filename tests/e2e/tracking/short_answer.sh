#!/usr/bin/env bash
# Also labels: backup
# A changed-area answer that ends short of the disk's capacity (a page of length 0
# below it) is no answer: the incremental backup never takes the areas of the pages
# before it for the whole change. It copies the disk as for a failed query, so the
# saved disk equals the snapshot, the change past that page included.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name edge --disk 1M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:64K --area 512K:64K >/dev/null
snap1=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
lab_job_spec "$LAB_WORK/job.json" vm-7 "$snap1"
log=$(lab_job_log vm-7 edge)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "base backup: exit $rc: $out"

# A change in each half of the disk; the server answers the first half as one page,
# then a page of length 0 at the second half.
labctl write --vm vm-7 --disk 2000 --area 0:64K --area 768K:64K --seed 5 >/dev/null
snap2=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
echo '{"pageBytes": 524288, "pageLengths": {"524288": 0}}' >"$LAB_WORK/lab/sim-control.json"
lab_job_spec "$LAB_WORK/job.json" vm-7 "$snap2" --prev-change-id old-change-id
log=$(lab_job_log vm-7 edge)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "incremental backup: exit $rc: $out"
lab_compare "$LAB_WORK/ds/ds1/edge/edge-$snap2.vmdk" "$(lab_export_dir)/edge/edge.vmdk" ||
  fail "the saved disk differs from its snapshot"
grep -qF '[E] QueryChangedDiskAreas failed! Request body:{This:vm-7 Snapshot:'"$snap2"' DeviceKey:2000 StartOffset:524288 ' \
  "$log" || fail "the short answer was not a failed query"
echo "changed-area answer ending short of the capacity: ok"
