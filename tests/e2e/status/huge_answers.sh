#!/usr/bin/env bash
# Peers that answer with bodies of gigabytes: the vSphere server to the changed-area
# query, and the status service to every post. The program reads no more of an
# answer than it needs, so its peak memory stays far below the answer's size, and
# the job ends as with any failed query (the whole disk is copied) or with every
# post delivered (only the answer's status counts).
# Also labels: backup tracking
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

BODY_BYTES=$((4 << 30))
PEAK_LIMIT_KB=$((512 << 10))

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 8M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:2M >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
sim_port=$(cat "$LAB_WORK/sim.port")
ferrow_pid=

# Ends the program (not only the time keeper around it) before failing.
fail_job() {
  [ -n "$ferrow_pid" ] && kill -KILL "$ferrow_pid" 2>/dev/null || true
  wait "$job_pid" 2>/dev/null || true
  job_pid=
  fail "$@"
}

# Runs a new job under /usr/bin/time, watching its peak memory: past the limit, or
# after 300 s, the job is ended and the scenario fails. Sets rc, peak_kb and log.
run_watched() {
  lab_job_spec "$LAB_WORK/job.json" vm-7 "$snap"
  job=$LAB_JOB_ID
  log=$(lab_job_log vm-7 db)
  /usr/bin/time -f '%M' -o "$LAB_WORK/peak" "$FERROW_BIN" "$LAB_WORK/job.json" >"$LAB_WORK/job.out" 2>&1 &
  job_pid=$!
  ferrow_pid=
  local hwm _ start=$SECONDS
  while kill -0 "$job_pid" 2>/dev/null; do
    [ -n "$ferrow_pid" ] || ferrow_pid=$(awk '{print $1}' "/proc/$job_pid/task/$job_pid/children" 2>/dev/null || true)
    hwm=$([ -n "$ferrow_pid" ] && awk '/^VmHWM:/ {print $2}' "/proc/$ferrow_pid/status" 2>/dev/null || true)
    if [ "${hwm:-0}" -gt "$PEAK_LIMIT_KB" ]; then fail_job "peak memory passed $PEAK_LIMIT_KB kB: $hwm kB"; fi
    if [ $((SECONDS - start)) -gt 300 ]; then fail_job "the job was still running after 300 s"; fi
    sleep 0.1
  done
  set +e
  wait "$job_pid"
  rc=$?
  set -e
  job_pid=
  ferrow_pid=
  peak_kb=$(tail -n 1 "$LAB_WORK/peak")
  [ "$peak_kb" -lt "$PEAK_LIMIT_KB" ] || fail "peak memory $peak_kb kB, limit $PEAK_LIMIT_KB kB"
}

check_complete() {
  [ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
  grep -q '\[I\] The backup completed successfully' "$log" || fail "no success line"
  [ "$(lab_status_docs "$job" | tail -n 1 | lab_json 'd["status"]')" = complete ] || fail "last status not complete"
}

# ---- The vSphere server answers the changed-area query with 4 GiB.
echo "{\"bodyBytes\": $BODY_BYTES, \"bodyMethods\": [\"QueryChangedDiskAreas\"]}" >"$LAB_WORK/lab/sim-control.json"
run_watched
check_complete
grep -q "\[E\] QueryChangedDiskAreas failed! Request body:{This:vm-7 .*Error: Post \"http://127.0.0.1:$sim_port/sdk\": answer larger than 67108864 bytes$" "$log" ||
  fail "no failed-query line"
echo "vSphere answer of $BODY_BYTES bytes: peak $peak_kb kB"
rm -f "$LAB_WORK/lab/sim-control.json"

# ---- The status service answers every post with 4 GiB; the answers are left unread.
echo "{\"bodyBytes\": $BODY_BYTES}" >"$LAB_WORK/status-control.json"
run_watched
check_complete
if grep -q 'Failed to update status to microservice' "$log"; then fail "a post counted as failed"; fi
[ "$(grep -c 'Successfully updated the status to microservice' "$log")" -ge 5 ] || fail "too few posts delivered"
echo "status answers of $BODY_BYTES bytes: peak $peak_kb kB"

# ---- A failed post logs the start of its answer only.
echo "{\"status\": 500, \"bodyBytes\": $BODY_BYTES}" >"$LAB_WORK/status-control.json"
run_watched
[ "$rc" -ne 0 ] || fail "the job succeeded without its start being posted"
line=$(grep -m 1 'Failed to update status to microservice' "$log") || fail "no failed-post line"
[ "${#line}" -lt 20000 ] || fail "the failed-post line has ${#line} characters"
echo "failed status answers of $BODY_BYTES bytes: peak $peak_kb kB"
echo "huge answers: ok"
