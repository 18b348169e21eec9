#!/usr/bin/env bash
# Also labels: tracking
# An empty disk gets a base copy whose metadata file lists no used areas, so a
# restore writes it whole. Grown later without a write, the next incremental finds
# no change and the saved disk keeps its old size. The restore then writes the disk
# over what the saved disk holds and leaves the rest as it is: it succeeds, the
# machine's disk equals the snapshot again, and the status counts what was written.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-5 --name grown --disk 1M >/dev/null
snap=$(labctl snapshot --vm vm-5 | lab_json 'd["snapshotId"]')
lab_start_services
lab_job_spec "$LAB_WORK/job.json" vm-5 "$snap"
log=$(lab_job_log vm-5 grown)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "base backup: exit $rc: $out"

labctl grow --vm vm-5 --disk 2000 --size 2M >/dev/null
snap=$(labctl snapshot --vm vm-5 | lab_json 'd["snapshotId"]')
lab_job_spec "$LAB_WORK/job.json" vm-5 "$snap" --prev-change-id old-change-id
log=$(lab_job_log vm-5 grown)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "incremental backup: exit $rc: $out"

# Damage inside the part the backup saved, then restore.
labctl write --vm vm-5 --disk 2000 --area 0:64K --area 960K:64K --seed 3 >/dev/null
lab_job_spec "$LAB_WORK/job.json" vm-5 "$snap" --restore
job=$LAB_JOB_ID
log=$(lab_job_log vm-5 grown)
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"
lab_compare "$LAB_WORK/ds/ds1/grown/grown-$snap.vmdk" "$LAB_WORK/ds/ds1/grown/grown.vmdk" ||
  fail "the machine's disk differs from its snapshot"
last=$(lab_status_docs "$job" | tail -n 1)
[ "$(lab_json '(d["status"], d["changedBytes"] == d["processedBytes"], d["percentage"])' <<<"$last")" = \
  "('complete', True, 100)" ] || fail "last status: $last"
echo "restore of a disk grown after its copy: ok"
