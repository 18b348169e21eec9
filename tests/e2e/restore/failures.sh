#!/usr/bin/env bash
# Time limit: 1800
# The restore job's failures end to end, through the disk library's fault file: a
# write that fails once is retried and the restore completes; a write that keeps
# failing fails the job; a saved disk that does not open ends the job after the
# machine's disk was blanked and closed; SIGTERM during the transfer terminates
# the job. Every way out leaves no mount, marker or open disk behind.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

faults="$LAB_WORK/faults.json"
printf 'standin.faultFile = %s\n' "$faults" >>"$LAB_WORK/etc/vddk.conf"
set_faults() { printf '{"rules": [%s]}\n' "$1" >"$faults"; }
areas=$(lab_json 'json.dumps(d["changedAreasAll"])' <"$(saved_json app)")

# ---- The first write onto disk 2000 fails once; its retry succeeds.
damage app 2000 31
cp --sparse=always "$(vm_flat app)" "$LAB_WORK/app-before"
set_faults '{"op": "write", "path": "[ds1] app/app.vmdk", "nth": 1, "times": 1, "error": 7}'
restore_spec "$LAB_WORK/r1.json" --retry-times 1 --retry-interval 0
run_job "$LAB_WORK/r1.json"
[ "$rc" -eq 0 ] || fail "recovered write: exit $rc: $out"
grep -q 'VixDiskLib_Write on disk \[ds1\] app/app.vmdk(read-write).* recovered from retry 1.' "$log" ||
  fail "no retry of the failed write"
$LAB_PY "$RESTORE_DIR/check_areas.py" "$(vm_desc app)" "$(saved_desc app)" "$LAB_WORK/app-before" "$areas" ||
  fail "disk 2000 not restored after the retried write"
[ "$(lab_status_docs "$job" | tail -n 1 | lab_json 'd["status"]')" = complete ] || fail "job not complete"
check_clean

# ---- Every write onto disk 2000 fails: the disk and the job fail with the write's error.
set_faults '{"op": "write", "path": "[ds1] app/app.vmdk", "times": -1, "error": 7}'
restore_spec "$LAB_WORK/r2.json" --retry-times 2 --retry-interval 0
run_job "$LAB_WORK/r2.json"
[ "$rc" -eq 1 ] || fail "failing write: exit $rc: $out"
[[ "$out" == *"(evddk-7)" ]] || fail "stdout: $out"
grep -q '\[E\] Disk \[ds1\] app/app.vmdk (.*) could not be restored. Error:.*(evddk-7)$' "$log" ||
  fail "no disk failure line"
grep -q '\[E\] The restore job failed. Error:.*(evddk-7)$' "$log" || fail "no job failure line"
last=$(lab_status_docs "$job" | tail -n 1)
[ "$(lab_json '(d["status"], d["proxyStatus"], d["error"]["code"])' <<<"$last")" = \
  "('failed', 'COMPLETED', 'evddk-7')" ] || fail "last status: $last"
[ "$(lab_json '(d["disks"][0]["status"], d["disks"][0]["closeState"])' <<<"$last")" = "('failed', 'done')" ] ||
  fail "disk 2000: $last"
check_clean

# ---- The saved copy of disk 2001 does not open (its second open: the first is the
# machine's disk): the machine's disk is blanked and closed, disk 2000's task is
# collected, and the job fails with the open's error.
printf 'ddb.geometry.biosHeads = "16"\n' >>"$(vm_desc app_1)"
# The failed open's retry waits long enough for disk 2000's short transfer to end.
sed -i 's/^diskOpenRetryInterval=.*/diskOpenRetryInterval=3/' "$LAB_WORK/etc/ferrow.conf"
set_faults '{"op": "open", "path": "app/app_1.vmdk", "nth": 2, "times": -1, "error": 13}'
restore_spec "$LAB_WORK/r3.json"
run_job "$LAB_WORK/r3.json"
[ "$rc" -eq 1 ] || fail "saved disk not opening: exit $rc: $out"
[[ "$out" == *"(evddk-13)" ]] || fail "stdout: $out"
grep -q '\[E\] Failed to open destination disk (/helvorkelpra/.*/app/app_1.vmdk), reason (.*(evddk-13))$' "$log" ||
  fail "no open failure line"
[ "$(ddb_value "$(vm_desc app_1)" geometry.biosHeads)" = "" ] || fail "disk 2001 not blanked"
last=$(lab_status_docs "$job" | tail -n 1)
[ "$(lab_json '(d["status"], d["error"]["code"])' <<<"$last")" = "('failed', 'evddk-13')" ] ||
  fail "last status: $last"
[ "$(lab_json '[(x["status"], x["closeState"]) for x in d["disks"]]' <<<"$last")" = \
  "[('complete', 'done'), ('initializing', 'done')]" ] || fail "disk states: $last"
check_clean
sed -i 's/^diskOpenRetryInterval=.*/diskOpenRetryInterval=1/' "$LAB_WORK/etc/ferrow.conf"

# ---- SIGTERM while the disks transfer: every status post takes a second, so the
# job is still waiting for its disks when the signal comes.
set_faults ''
echo '{"stall": 1}' >"$LAB_WORK/status-control.json"
restore_spec "$LAB_WORK/r4.json"
"$FERROW_BIN" "$LAB_WORK/r4.json" >"$LAB_WORK/r4.out" 2>&1 &
job_pid=$!
for _ in $(seq 300); do
  lab_status_docs "$job" 2>/dev/null | grep -q '"status": "running", "closeState"' && break
  sleep 0.1
done
job_exit TERM
echo '{}' >"$LAB_WORK/status-control.json"
[ "$rc" -eq 1 ] || fail "terminated job: exit $rc: $(cat "$LAB_WORK/r4.out")"
grep -q '(ebackup-terminated)$' "$LAB_WORK/r4.out" || fail "stdout: $(cat "$LAB_WORK/r4.out")"
grep -q '\[I\] A SIGTERM signal was received, let'"'"'s terminate the restore job.$' "$log" || fail "no signal line"
grep -q '\[I\] The restore job is terminated.$' "$log" || fail "no terminated line"
last=$(lab_status_docs "$job" | tail -n 1)
[ "$(lab_json 'd["status"]' <<<"$last")" = terminated ] || fail "last status: $last"
[ "$(lab_json '[x["closeState"] for x in d["disks"]]' <<<"$last")" = "['done', 'done']" ] || fail "disks: $last"
check_clean
echo "restore failures: ok"
