#!/usr/bin/env bash
# SIGTERM while the status service stops answering: every post before the final
# state waits only a few seconds, so the job ends in about a minute and not after
# a minute per post; the final state ("terminated") still gets its whole minute.
# Also labels: status
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 8M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:2M >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)

# The destination disk fails to open and the job pauses 180 s before each retry:
# the source disk is open then, so its closing is posted too.
printf 'autoUnmount=1\ndiskOpenRetryTimes=3\ndiskOpenRetryInterval=180\n' >"$LAB_WORK/etc/ferrow.conf"
echo '{"rules": [{"op": "open", "path": "/db/db.vmdk", "times": -1, "error": 1}]}' >"$LAB_WORK/faults.json"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
lab_job_spec "$LAB_WORK/job.json" vm-7 "$snap"
job=$LAB_JOB_ID
log=$(lab_job_log vm-7 db)
"$FERROW_BIN" "$LAB_WORK/job.json" >"$LAB_WORK/job.out" 2>&1 &
job_pid=$!
for _ in $(seq 300); do
  grep -qs '\[W\] Disk .*/db/db.vmdk could not be opened' "$log" && break
  sleep 0.1
done
grep -qs '\[W\] Disk .*/db/db.vmdk could not be opened' "$log" || fail "never saw the failed destination open"

# From now on the service takes every post and never answers.
echo '{"stall": 600}' >"$LAB_WORK/status-control.json"
posted_before=$(wc -l <"$LAB_WORK/status.jsonl")
signalled=$(date +%s.%N)
kill -TERM "$job_pid"
# Four posts follow (transfer end, disk closing, its close state, the final
# state); at 60 s each the job would run for four minutes.
if ! timeout 100 tail --pid="$job_pid" -f /dev/null; then
  kill -KILL "$job_pid" 2>/dev/null || true
  wait "$job_pid" 2>/dev/null || true
  job_pid=
  fail "the job was still running 100 s after SIGTERM"
fi
ended=$(date +%s.%N)
set +e
wait "$job_pid"
rc=$?
set -e
job_pid=

[ "$rc" -eq 1 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
grep -q '(ebackup-terminated)$' "$LAB_WORK/job.out" || fail "stdout: $(cat "$LAB_WORK/job.out")"
grep -q '\[I\] The backup job is terminated.' "$log" || fail "no terminated line"
[ "$(lab_json 'd["status"]' <"$export_dir/db/backupMetadata.json")" = terminated ] || fail "metadata not stored"
[ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind: $(ls -A /helvorkelpra)"

# The posts made after the signal: each earlier one was given up within a few
# seconds; the final state's post was held for its whole minute.
$LAB_PY - "$LAB_WORK/status.jsonl" "$posted_before" "$signalled" "$ended" <<'PY' || fail "post times"
import json, sys
posts = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")][int(sys.argv[2]):]
signalled, ended = float(sys.argv[3]), float(sys.argv[4])
docs = [(p["time"], json.loads(p["body"])) for p in posts]
print("posts after the signal:", [(round(t - signalled, 1), d.get("status", "log")) for t, d in docs])
assert docs, "nothing posted after the signal"
final_time, final = docs[-1]
assert final.get("status") == "terminated", "last post: %s" % final
assert len(docs) >= 3, "too few posts after the signal"
times = [signalled] + [t for t, _ in docs]
for a, b in zip(times, times[1:]):
    assert b - a < 10, "a post before the final state was held %.1f s" % (b - a)
assert ended - final_time > 55, "the final post was held only %.1f s" % (ended - final_time)
PY
grep -q '\[I\] Failed to update status to microservice Post .*cut short\|\[I\] Failed to update status to microservice Post .*imed out' "$log" ||
  fail "no failed post logged"
echo "signalled job with a stalled status service: ok"
