#!/usr/bin/env bash
# SIGTERM ends a backup from wherever it is, within seconds and as a signal in
# the wait for disk results ends it (state, exit status, log lines, metadata
# stored, markers removed, mounts released): while the vSphere server holds the
# log-in without answering, while it holds a changed-area query (planning stops
# before the next disk), and during the pause between disk open retries.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 8M --disk 8M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:2M >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)
sim_control="$LAB_WORK/lab/sim-control.json"
sim_requests="$LAB_WORK/lab/sim-requests.jsonl"

held() { [ -f "$sim_requests" ] && grep '"stalled"' "$sim_requests" | grep -q "\"method\": \"$1\""; }
marked() { ls -A "$export_dir" | grep -q '^\.vm-7\.'; }
# SIGTERM to the job, which must end within 10 s; sets rc.
terminate() {
  kill -TERM "$job_pid"
  job_ends 10 SIGTERM
}
# The job ended as a signal ends it, and left nothing behind.
check_terminated() {
  [ "$rc" -eq 1 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
  grep -q '(ebackup-terminated)$' "$LAB_WORK/job.out" || fail "stdout: $(cat "$LAB_WORK/job.out")"
  grep -q '\[I\] A SIGTERM signal was received, let'"'"'s terminate the backup job.' "$log" || fail "no signal line"
  grep -q '\[I\] The backup job is terminated.' "$log" || fail "no terminated line"
  if grep -q '\[E\] The backup job failed' "$log"; then fail "the job failed instead"; fi
  last=$(lab_status_docs "$job" | tail -n 1)
  [ "$(lab_json '(d["status"], d["proxyStatus"], d["error"]["code"])' <<<"$last")" = \
    "('terminated', 'COMPLETED', 'ebackup-terminated')" ] || fail "last status: $last"
  [ "$(lab_json 'd["status"]' <"$export_dir/db/backupMetadata.json")" = terminated ] || fail "metadata not stored"
  [ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind: $(ls -A /helvorkelpra)"
  if marked; then fail "marker left behind"; fi
}

# ---- The server takes the log-in's first request and never answers it.
echo '{"stall": true}' >"$sim_control"
start_job vm-7 db "$snap"
await "the held request" held RetrieveServiceContent
marked || fail "no marker while the job runs"
terminate
check_terminated
if grep -q 'Opening source disk' "$log"; then fail "a disk was opened after the signal"; fi

# ---- The server holds the first disk's changed-area query: planning stops there.
rm -f "$sim_requests"
echo '{"stall": true, "stallMethods": ["QueryChangedDiskAreas"]}' >"$sim_control"
start_job vm-7 db "$snap"
await "the held query" held QueryChangedDiskAreas
terminate
check_terminated
[ "$(grep -c 'Effective prevChangeId is' "$log")" -eq 1 ] || fail "the second disk was planned after the signal"
if grep -q 'Opening source disk' "$log"; then fail "a disk was opened after the signal"; fi
rm -f "$sim_control"

# ---- The destination disk fails to open; the job pauses 180 s before each of 3 retries.
printf 'autoUnmount=1\ndiskOpenRetryTimes=3\ndiskOpenRetryInterval=180\n' >"$LAB_WORK/etc/ferrow.conf"
echo '{"rules": [{"op": "open", "path": "/db/db.vmdk", "times": -1, "error": 1}]}' >"$LAB_WORK/faults.json"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
start_job vm-7 db "$snap"
await "the failed destination open" grep -qs '\[W\] Disk .*/db/db.vmdk could not be opened' "$log"
terminate
check_terminated
if grep -q 'retry 1/3\|\[E\] Failed to open destination disk' "$log"; then fail "the open went on after the signal"; fi
grep -q '\[I\] Disk .*db-.*was closed successfully' "$log" || fail "the source disk was not closed"
[ "$(lab_json 'd["disks"][0]["closeState"]' <<<"$last")" = done ] || fail "disk close state: $last"
echo "backup signals: ok"
