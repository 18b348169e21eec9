#!/usr/bin/env bash
# A backup onto the disks of another virtual machine through the server (no
# mounted storage): the disks arrive whole, no backup metadata file is kept, and
# the per-disk metadata file is not written at the server's datastore path taken
# as a path on this host. One disk at a time: the second disk is opened only
# after the first one's result was taken and its disks closed. The library cannot
# list the allocated blocks of the second disk: the change query's areas serve.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-42 --name app --disk 4M --disk 2M >/dev/null
labctl create-vm --vm vm-50 --name copy --disk 4M --disk 2M >/dev/null
labctl write --vm vm-42 --disk 2000 --area 0:100K --area 3M:200K >/dev/null
labctl write --vm vm-42 --disk 2001 --random 5 --seed 3 >/dev/null
snap=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
lab_start_services

echo '{"rules": [{"op": "query", "path": "app_1-'"$snap"'.vmdk", "error": 1}]}' >"$LAB_WORK/faults.json"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap" --dest-vm vm-50 --concurrent 1
log=$(lab_job_log vm-42 app)
# A folder named like the datastore path's folder: the file must not land in it.
mkdir -p "$LAB_WORK/cwd/[ds1] copy"
cd "$LAB_WORK/cwd"
run_job "$LAB_WORK/job.json"
cd - >/dev/null
[ "$rc" -eq 0 ] || fail "exit $rc: $out"
grep -q '\[I\] Start to back up virtual machine vm-42@127.0.0.1(app) to vm-50@127.0.0.1(copy)\.' "$log" ||
  fail "start line"
for d in "app copy" "app_1 copy_1"; do
  set -- $d
  lab_compare "$LAB_WORK/ds/ds1/app/$1-$snap.vmdk" "$LAB_WORK/ds/ds1/copy/$2.vmdk" >/dev/null ||
    fail "destination disk $2 differs from the snapshot"
done
grep -q '\[I\] Error in QueryAllocatedBlocks (.*). Skip using allocatedBlocks for disk \[ds1\] app/app_1.vmdk' \
  "$log" || fail "allocated blocks of disk 2001 not skipped"
grep -q 'Number of concurrent vmdk disks to back up is 1\.' "$log" || fail "concurrency line"
first_closed=$(grep -n 'Disk \[ds1\] copy/copy.vmdk(read-write).* was closed successfully' "$log" | cut -d: -f1)
second_opened=$(grep -n 'Opening source disk (\[ds1\] app/app_1-' "$log" | cut -d: -f1)
[ -n "$first_closed" ] && [ -n "$second_opened" ] && [ "$second_opened" -gt "$first_closed" ] ||
  fail "second disk opened before the first one was collected"
grep -qF '[E] Problem in Creating file ([ds1] copy/copy.json), reason (' "$log" || fail "per-disk file line"
[ -z "$(ls -A "$LAB_WORK/cwd/[ds1] copy")" ] || fail "file written in the working folder"
if find "$(lab_export_dir)" -name backupMetadata.json | grep -q .; then fail "backup metadata file written"; fi
if find "$LAB_WORK/ds" -name '*.lck' | grep -q .; then fail "a disk stayed locked"; fi
echo "backup to a server: ok"
