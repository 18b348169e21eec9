#!/usr/bin/env bash
# The backup job's failures end to end: a status service that refuses the job's
# start ends it before anything is mounted; a wrong vCenter password fails the
# job after the storage was mounted (and cleans up); a destination disk that
# fails to close (or to flush its data when closed) fails the job whatever else
# failed; SIGTERM during the transfer terminates the job, stopping and closing
# its disks.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 8M --disk 8M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:2M >/dev/null
labctl write --vm vm-7 --disk 2001 --area 1M:3M >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)

# ---- The status service refuses every post: the job ends at its start.
echo '{"status": 500, "body": "refused"}' >"$LAB_WORK/status-control.json"
lab_job_spec "$LAB_WORK/job0.json" vm-7 "$snap"
log=$(lab_job_log vm-7 db)
run_job "$LAB_WORK/job0.json"
[ "$rc" -eq 1 ] || fail "refused start: exit $rc"
[[ "$out" == *"(ebackup-status-post)" ]] || fail "stdout: $out"
if grep -q "Calling 'mount\|Start to connect" "$log"; then fail "mounted or connected after a refused start"; fi
grep -q '\[I\] job status set to: failed' "$log" || fail "the failure was not reported"
rm "$LAB_WORK/status-control.json"

# ---- Wrong vCenter password: exit 1, the job failed with the log-in's error.
lab_job_spec "$LAB_WORK/job1.json" vm-7 "$snap" --password not-the-password
job1=$LAB_JOB_ID
log=$(lab_job_log vm-7 db)
run_job "$LAB_WORK/job1.json"
[ "$rc" -eq 1 ] || fail "wrong password: exit $rc"
[[ "$out" == *"(Connecting to source server failed)" ]] || fail "stdout: $out"
grep -q '\[E\] Error in connecting to source server (' "$log" || fail "no log-in error line"
grep -q '\[E\] The backup job failed. Error:' "$log" || fail "no failure line"
last=$(lab_status_docs "$job1" | tail -n 1)
[ "$(lab_json '(d["status"], d["proxyStatus"], d["error"]["code"])' <<<"$last")" = \
  "('failed', 'COMPLETED', 'Connecting to source server failed')" ] || fail "last status: $last"
[ "$(lab_json '[x["status"] for x in d["disks"]]' <<<"$last")" = "['pending', 'pending']" ] || fail "disks: $last"
[ "$(lab_json 'd["status"]' <"$export_dir/db/backupMetadata.json")" = failed ] || fail "metadata of the failed run"
[ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind: $(ls -A /helvorkelpra)"
if ls -A "$export_dir" | grep -q '^\.vm-7\.'; then fail "marker left behind"; fi
[ ! -e "$export_dir/db/db.vmdk" ] || fail "a disk was written"

# ---- Disk 2000 fails to read, then its destination fails to close: the close wins.
cat >"$LAB_WORK/faults.json" <<'JSON'
{"rules": [{"op": "read", "path": "db-snapshot-1.vmdk", "nth": 2, "times": -1, "error": 16000},
           {"op": "close", "path": "/db/db.vmdk", "error": 1}]}
JSON
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
lab_job_spec "$LAB_WORK/job3.json" vm-7 "$snap"
job3=$LAB_JOB_ID
log=$(lab_job_log vm-7 db)
run_job "$LAB_WORK/job3.json"
[ "$rc" -eq 1 ] || fail "failed close: exit $rc"
[ "$out" = "close() failed for one or more disks. (ebackup-close-file)" ] || fail "stdout: $out"
grep -q '\[E\] Disk \[ds1\] db/db.vmdk (.*) could not be backed up. Error:' "$log" || fail "no disk failure line"
grep -q '\[E\] Failed to close destination disk' "$log" || fail "no close failure line"
last=$(lab_status_docs "$job3" | tail -n 1)
[ "$(lab_json '(d["status"], d["disks"][0]["status"], d["disks"][0]["closeState"])' <<<"$last")" = \
  "('failed', 'failed', 'destination_failed')" ] || fail "last status: $last"

# ---- A good copy whose saved disk 2001 fails to flush when it is closed: the job
# fails with the close's error, and the backup metadata file, stored only after
# every written disk was closed, records the failure.
echo '{"rules": [{"op": "flush", "path": "/db/db_1.vmdk", "error": 7}]}' >"$LAB_WORK/faults.json"
lab_job_spec "$LAB_WORK/job4.json" vm-7 "$snap"
log=$(lab_job_log vm-7 db)
run_job "$LAB_WORK/job4.json"
[ "$rc" -eq 1 ] || fail "failed flush: exit $rc"
[ "$out" = "close() failed for one or more disks. (ebackup-close-file)" ] || fail "stdout: $out"
closed=$(grep -n '\[E\] Disk .*/db/db_1\.vmdk(read-write).* could not be closed\. Error:.*(evddk-7)' "$log" |
  cut -d: -f1 || true)
# The last store is the end's (a base copy first stores the file without the disk).
stored=$(grep -n '\[I\] Backup metadata successfully stored in' "$log" | tail -n 1 | cut -d: -f1 || true)
[ -n "$closed" ] && [ -n "$stored" ] && [ "$closed" -lt "$stored" ] || fail "close ($closed) and metadata ($stored)"
[ "$(lab_json 'd["status"]' <"$export_dir/db/backupMetadata.json")" = failed ] || fail "metadata of the failed run"
echo '{"rules": []}' >"$LAB_WORK/faults.json"

# ---- SIGTERM while the disks transfer: every status post takes a second, so the
# job is still running when the signal comes.
echo '{"stall": 1}' >"$LAB_WORK/status-control.json"
lab_job_spec "$LAB_WORK/job2.json" vm-7 "$snap"
job2=$LAB_JOB_ID
log=$(lab_job_log vm-7 db)
"$FERROW_BIN" "$LAB_WORK/job2.json" >"$LAB_WORK/job2.out" 2>&1 &
job_pid=$!
for _ in $(seq 300); do
  lab_status_docs "$job2" 2>/dev/null | grep -q '"status": "running", "closeState"' && break
  sleep 0.1
done
job_exit TERM
[ "$rc" -eq 1 ] || fail "terminated job: exit $rc: $(cat "$LAB_WORK/job2.out")"
grep -q '(ebackup-terminated)$' "$LAB_WORK/job2.out" || fail "stdout: $(cat "$LAB_WORK/job2.out")"
grep -q '\[I\] A SIGTERM signal was received, let'"'"'s terminate the backup job.' "$log" || fail "no signal line"
grep -q '\[I\] The backup job is terminated.' "$log" || fail "no terminated line"
last=$(lab_status_docs "$job2" | tail -n 1)
[ "$(lab_json 'd["status"]' <<<"$last")" = terminated ] || fail "last status: $last"
[ "$(lab_json '[x["closeState"] for x in d["disks"]]' <<<"$last")" = "['done', 'done']" ] || fail "disks: $last"
[ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind after the signal"
# Nothing was left locked: the disks were closed.
if find "$export_dir" -name '*.lck' | grep -q .; then fail "a destination disk stayed open"; fi
echo "backup failures: ok"
