#!/usr/bin/env bash
# The backup job end to end on a lab proxy host: a base backup of a virtual
# machine with two disks onto an NFS export, then an incremental backup that
# copies only what changed, each checked against its snapshot byte for byte; a
# third disk holds no data at all. Last, an incremental backup whose destination
# the disk library finds invalid makes it anew and copies all used areas.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-42 --name app --disk 4M --disk 2M --disk 1M >/dev/null
labctl write --vm vm-42 --disk 2000 --area 0:100K --area 1M:64K --area 3M:300K >/dev/null
labctl write --vm vm-42 --disk 2001 --area 512K:128K >/dev/null
snap1=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
lab_start_services

export_dir=$(lab_export_dir)
dest0="$export_dir/app/app.vmdk"
dest1="$export_dir/app/app_1.vmdk"
snapdesc() { echo "$LAB_WORK/ds/ds1/app/$1-$2.vmdk"; }
snapflat() { echo "$LAB_WORK/ds/ds1/app/$1-$2-flat.vmdk"; }
change_id() { labctl info | lab_json "d['vms']['vm-42']['snapshots']['$1']['disks']['$2']['changeId']"; }

# ---- Base backup.
lab_job_spec "$LAB_WORK/job1.json" vm-42 "$snap1"
job1=$LAB_JOB_ID
log=$(lab_job_log vm-42 app)
run_job "$LAB_WORK/job1.json"
[ "$rc" -eq 0 ] || fail "base backup: exit $rc: $out"
lab_compare "$(snapdesc app "$snap1")" "$dest0" || fail "disk 2000 differs from its snapshot"
lab_compare "$(snapdesc app_1 "$snap1")" "$dest1" || fail "disk 2001 differs from its snapshot"
lab_compare "$(snapdesc app_2 "$snap1")" "$export_dir/app/app_2.vmdk" || fail "disk 2002 differs from its snapshot"
grep -q 'Disk \[ds1\] app/app_2.vmdk (Changed 0 B, Total 1.00 MB) has not been changed - base.' "$log" ||
  fail "empty disk not completed at once"
grep -q 'Disk \[ds1\] app/app_2.vmdk (Changed 0 B, Total 1.00 MB) has not changed. Skip verifying it.' "$log" ||
  fail "empty disk verified"
# Both lists of the empty disk are null, so that a restore writes it whole.
[ "$(lab_json '(d["changedAreas"], d["changedAreasAll"])' <"$export_dir/app/app_2.json")" = "(None, None)" ] ||
  fail "empty disk's areas: $(cat "$export_dir/app/app_2.json")"
grep -q 'Will do base backup for disk (\[ds1\] app/app.vmdk) as requested.' "$log" || fail "no base line"
grep -q '\[I\] The backup completed successfully. Total bytes transferred .* Throughput: ' "$log" || fail "summary"
grep -q '\[I\] Data verification is enabled.' "$log" || fail "verification did not run"
[ -f "$export_dir/app/app.vmx" ] || fail "vmx copy missing"
cmp -s "$export_dir/app/app.vmx" "$LAB_WORK/ds/ds1/app/app.vmx" || fail "vmx copy differs"
if grep -q "lab-Secret#1" "$log"; then fail "a password reached the log"; fi

meta="$export_dir/app/backupMetadata.json"
[ -f "$meta" ] || fail "no backup metadata file"
[ "$(lab_json 'd["status"]' <"$meta")" = complete ] || fail "metadata status"
[ "$(lab_json 'd["disks"][0]["changeId"]' <"$meta")" = "$(change_id "$snap1" 2000)" ] || fail "metadata change id"
[ "$(lab_json '"error" in d' <"$meta")" = False ] || fail "metadata holds an error"
[ "$(lab_json 'd["prevChangeId"]' <"$export_dir/app/app.json")" = "*" ] || fail "per-disk prevChangeId"
# Only the allocated areas were copied, and they are what the per-disk files list.
areas_sum() { lab_json 'sum(a["Length"] for a in (d["changedAreas"] or []))' <"$1"; }
copied=$(($(areas_sum "$export_dir/app/app.json") + $(areas_sum "$export_dir/app/app_1.json")))
[ "$(lab_json 'd["processedBytes"]' <"$meta")" = "$copied" ] || fail "processed bytes: $(cat "$meta")"
[ "$copied" -lt $((1024 * 1024)) ] || fail "more than the allocated areas copied: $copied"
[ "$(lab_json 'd["changedAreasAll"]' <"$export_dir/app/app_1.json")" = "[{'Start': 524288, 'Length': 131072}]" ] ||
  fail "per-disk used areas: $(cat "$export_dir/app/app_1.json")"

# The status service saw the job start, both disks run and complete, and the job complete.
docs=$(lab_status_docs "$job1")
[ "$(head -n 1 <<<"$docs" | lab_json 'd["status"]')" = running ] || fail "first status: $(head -n 1 <<<"$docs")"
last=$(tail -n 1 <<<"$docs")
[ "$(lab_json '(d["status"], d["proxyStatus"], d["percentage"])' <<<"$last")" = "('complete', 'COMPLETED', 100)" ] ||
  fail "last status: $last"
[ "$(lab_json '[(x["status"], x["closeState"]) for x in d["disks"]]' <<<"$last")" = \
  "[('complete', 'done'), ('complete', 'done'), ('complete', '')]" ] || fail "disk states: $last"
grep -q '"status": "running", "closeState": ""' <<<"$(lab_status_docs "$job1" | tr -d '\n')" ||
  fail "no disk reported as running"

# The mount is gone, the marker with it; the export keeps the files.
[ -z "$(ls -A /helvorkelpra)" ] || fail "mount folder left behind: $(ls -A /helvorkelpra)"
if ls -A "$export_dir" | grep -q '^\.vm-42\.'; then fail "marker left behind"; fi

# ---- Incremental backup: disk 2000 changes, disk 2001 does not.
labctl write --vm vm-42 --disk 2000 --area 2M:10K --seed 9 >/dev/null
snap2=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
# A byte of the saved copy that the incremental backup must not touch.
printf 'Z' | dd of="$export_dir/app/app-flat.vmdk" bs=1 seek=$((3 * 1024 * 1024 + 5)) conv=notrunc status=none
json1_before=$(cat "$export_dir/app/app_1.json")

lab_job_spec "$LAB_WORK/job2.json" vm-42 "$snap2" --prev-change-id stale-id
job2=$LAB_JOB_ID
log=$(lab_job_log vm-42 app)
run_job "$LAB_WORK/job2.json"
[ "$rc" -eq 0 ] || fail "incremental backup: exit $rc: $out"
grep -qF "Effective prevChangeId is ($(change_id "$snap1" 2000)) for disk ([ds1] app/app.vmdk)." "$log" ||
  fail "previous change id not taken from the metadata file"
grep -q 'Disk \[ds1\] app/app_1.vmdk (Changed 0 B, Total 2.00 MB) has not been changed - incremental.' "$log" ||
  fail "unchanged disk not skipped"
# Its copy holds the new snapshot too: its metadata file is this run's record
# (the new change id, made from the old one, nothing copied), all else as it was.
old_id=$(change_id "$snap1" 2001) new_id=$(change_id "$snap2" 2001)
[ "$old_id" != "$new_id" ] || fail "the snapshots' change ids are alike"
json1_now=$(cat "$export_dir/app/app_1.json")
python3 - "$json1_before" "$json1_now" "$old_id" "$new_id" <<'PY' || fail "unchanged disk's metadata file: $json1_now"
import json, sys
before, now, old, new = sys.argv[1:]
want = json.loads(before)
assert want["changeId"] == old, want
want.update(changeId=new, prevChangeId=old, changedBytes=0, changedAreas=[])
got = json.loads(now)
assert got == want and list(got) == list(want), (got, want)
PY
[ "$(lab_json 'd["changedAreas"]' <"$export_dir/app/app.json")" = "[{'Start': 2097152, 'Length': 65536}]" ] ||
  fail "incremental areas: $(cat "$export_dir/app/app.json")"
[ "$(lab_json 'd["processedBytes"]' <"$meta")" = 65536 ] || fail "processed bytes: $(cat "$meta")"
[ "$(lab_json 'd["disks"][0]["changeId"]' <"$meta")" = "$(change_id "$snap2" 2000)" ] || fail "new change id"
[ "$(dd if="$export_dir/app/app-flat.vmdk" bs=1 skip=$((3 * 1024 * 1024 + 5)) count=1 status=none)" = Z ] ||
  fail "an unchanged area was copied again"
# Put the byte back: then the copy must equal the new snapshot.
dd if="$(snapflat app "$snap2")" \
  of="$export_dir/app/app-flat.vmdk" bs=1 skip=$((3 * 1024 * 1024 + 5)) seek=$((3 * 1024 * 1024 + 5)) count=1 \
  conv=notrunc status=none
lab_compare "$(snapdesc app "$snap2")" "$dest0" || fail "disk 2000 differs from its new snapshot"
lab_compare "$(snapdesc app_1 "$snap2")" "$dest1" || fail "disk 2001 differs from its new snapshot"
last=$(lab_status_docs "$job2" | tail -n 1)
[ "$(lab_json '(d["status"], d["changedBytes"])' <<<"$last")" = "('complete', 65536)" ] || fail "last status: $last"

# ---- The destination of disk 2000 is invalid for the library: made anew, all used areas copied.
labctl write --vm vm-42 --disk 2000 --area 1M:4K --seed 11 >/dev/null
snap3=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
echo '{"rules": [{"op": "open", "path": "/app/app.vmdk", "error": 16063}]}' >"$LAB_WORK/faults.json"
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
printf 'Z' | dd of="$export_dir/app/app-flat.vmdk" bs=1 seek=$((3 * 1024 * 1024 + 5)) conv=notrunc status=none
lab_job_spec "$LAB_WORK/job3.json" vm-42 "$snap3" --prev-change-id stale-id
log=$(lab_job_log vm-42 app)
run_job "$LAB_WORK/job3.json"
[ "$rc" -eq 0 ] || fail "backup onto an invalid destination: exit $rc: $out"
grep -q '\[W\] Failed to open disk .*/app/app.vmdk, .*(evddk-16063)' "$log" || fail "no invalid-disk line"
[ "$(lab_json 'd["changedAreas"] == d["changedAreasAll"] and len(d["changedAreas"]) > 1' \
  <"$export_dir/app/app.json")" = True ] || fail "not all used areas planned: $(cat "$export_dir/app/app.json")"
lab_compare "$(snapdesc app "$snap3")" "$dest0" || fail "re-made disk 2000 differs from its snapshot"
echo "backup base + incremental: ok"
