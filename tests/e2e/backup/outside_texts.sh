#!/usr/bin/env bash
# Also labels: foundation
# Time limit: 1200
# Texts from outside the program reach the job's log escaped and never forge a log
# record: a vmName and a disk label of the job file, a change id read back from the
# saved backup metadata file, each carrying a line feed and a made-up log header.
# The job's log file and the kept copy of the job file are named with "_" in place
# of the line feed. What goes back to a peer stays raw: the change id in the query
# and the session manager's reference (with control characters) in Login and Logout.
# A failed job prints its error text on standard output as one line, the outside
# text in it escaped: a saved disk's folder name (its storage path), a mount
# program's output.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-42 --name app --disk 1M >/dev/null
labctl write --vm vm-42 --disk 2000 --area 0:64K --area 512K:64K >/dev/null
snap=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)
meta="$export_dir/app/backupMetadata.json"

header='2026-01-01T00:00:00.000Z [E] forged'
header_re='^2026-01-01T00:00:00\.000Z \[E\] forged'
# edit_json FILE STATEMENT: runs the Python statement on the JSON document d of FILE
# and writes it back.
edit_json() {
  $LAB_PY - "$1" "$2" <<'EOF'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    d = json.load(f)
exec(sys.argv[2])
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(d, f, indent=2)
EOF
}
# A job of vm-42 whose vmName and disk label carry a forged record; sets job, log
# (the log file named by the file-name rule) and runs it.
run_forged_job() {
  lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap" "$@"
  job=$LAB_JOB_ID
  edit_json "$LAB_WORK/job.json" 'd["source"]["vmName"] = "app\n'"$header"' vm name"; d["disks"][0]["label"] = "disk\n'"$header"' label"'
  log="$LAB_WORK/log/$job/app_$header vm name-vm-42.log"
  run_job "$LAB_WORK/job.json"
}
# No record of the job's one log file begins with the forged header (each outside
# text stayed within its own record), and the file is named by the rule.
no_forged_record() {
  local files=("$LAB_WORK/log/$job/"*.log)
  [ "${#files[@]}" -eq 1 ] || fail "$1: not one log file: $(ls "$LAB_WORK/log/$job")"
  if grep -n "$header_re" "${files[0]}" >&2; then fail "$1: a log record was forged"; fi
  [ "${files[0]}" = "$log" ] || fail "$1: log file not named by the rule: $(ls "$LAB_WORK/log/$job")"
}

# ---- vmName and disk label from the job file.
run_forged_job
[ "$rc" -eq 0 ] || fail "base backup: exit $rc: $out"
no_forged_record "vmName"
grep -qF "VM (app\\n$header vm name)" "$log" || fail "vmName not logged escaped"
[ -f "$LAB_WORK/log/$job/app_$header vm name-vm-42.json" ] || fail "kept job file copy: $(ls "$LAB_WORK/log/$job")"
# The records sent and stored keep the raw label.
[ "$(lab_json 'd["disks"][0]["label"]' <"$meta")" = "disk
$header label" ] || fail "label in the metadata file: $(cat "$meta")"

# ---- A change id read back from the saved backup metadata file.
changeid="cid
$header change id"
edit_json "$meta" 'd["disks"][0]["changeId"] = "cid\n'"$header"' change id"'
# The copy holds what the records say.
edit_json "$export_dir/app/app.json" 'd["changeId"] = "cid\n'"$header"' change id"'
run_forged_job --prev-change-id stale-id
[ "$rc" -eq 0 ] || fail "incremental backup: exit $rc: $out"
no_forged_record "change id"
grep -qF "Effective prevChangeId is (cid\\n$header change id) for disk ([ds1] app/app.vmdk)." "$log" ||
  fail "change id not logged escaped"
grep -qF "ChangeId:cid\\n$header change id}. Error: FileFault fault: " "$log" || fail "failed query not logged"
$LAB_PY - "$LAB_WORK/lab/sim-requests.jsonl" "$changeid" <<'EOF' || fail "the query did not carry the change id as stored"
import json, sys
ids = [r["params"]["changeId"] for r in map(json.loads, open(sys.argv[1], encoding="utf-8"))
       if r.get("method") == "QueryChangedDiskAreas"]
if sys.argv[2] not in ids:
    print("change ids queried: %r" % ids, file=sys.stderr)
    sys.exit(1)
EOF

# ---- The session manager's reference, with control characters, goes back raw.
$LAB_PY -c 'import json, sys; json.dump({"sessionManager": "Session\tManager\x7f\x85\u2028\n" + sys.argv[1]}, open(sys.argv[2], "w"))' \
  "$header session" "$LAB_WORK/lab/sim-control.json"
: >"$LAB_WORK/lab/sim-requests.jsonl"
run_forged_job
[ "$rc" -eq 0 ] || fail "backup with the session reference: exit $rc: $out"
no_forged_record "session reference"
$LAB_PY - "$LAB_WORK/lab/sim-requests.jsonl" "$header session" <<'EOF' || fail "session reference not sent back as it came"
import json, sys
want = "Session\tManager\x7f\x85\u2028\n" + sys.argv[2]
seen = {}
for r in map(json.loads, open(sys.argv[1], encoding="utf-8")):
    if r.get("method") in ("Login", "Logout"):
        seen.setdefault(r["method"], []).append((r["params"].get("_this"), r.get("fault")))
ok = sorted(seen) == ["Login", "Logout"] and all(v == [(want, None)] for v in seen.values())
if not ok:
    print("Login/Logout seen: %r" % seen, file=sys.stderr)
sys.exit(0 if ok else 1)
EOF

# ---- A failed job's error text, printed on standard output, keeps an outside text
# within its one line. Each case makes the job fail with such a text in its error.
echo '{}' >"$LAB_WORK/lab/sim-control.json"
# A saved disk's folder (the job file's storage path) whose name carries the
# header, holding a temporary folder of the NFS client that the check of the
# written disk cannot remove.
planted_nfs_folder() {
  local folder="$export_dir/app
$header planted folder/.nfs000000000012abcd00000001"
  mkdir -p "$folder"
  touch "$folder/held"
  edit_json "$LAB_WORK/job.json" 'd["disks"][0]["storagePath"] = "app\n'"$header"' planted folder/app.vmdk"'
}
# A mount program that fails, writing the header at the start of a line.
forging_mount_program() {
  cat >"$LAB_WORK/mount" <<EOF
#!/bin/sh
echo "mount.nfs: access denied"
echo "$header mount output"
exit 32
EOF
  chmod 0755 "$LAB_WORK/mount"
  bind_over "$LAB_WORK/mount" "$FERROW_HARNESS_MOUNT"
}
# case: the set-up, then the error code that ends the printed line.
for case in "planted_nfs_folder|verifyDisk() failed" "forging_mount_program|Mounting failed"; do
  lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap"
  "${case%%|*}"
  log=$(lab_job_log vm-42 app)
  run_job "$LAB_WORK/job.json"
  [ "$rc" -eq 1 ] || fail "${case%%|*}: exit $rc: $out"
  if grep -n "$header_re" <<<"$out" >&2; then fail "${case%%|*}: standard output has a forged line"; fi
  [ "$(wc -l <<<"$out")" -eq 1 ] || fail "${case%%|*}: not one line on standard output: $out"
  [[ "$out" == *"\\n$header "*"(${case#*|})" ]] || fail "${case%%|*}: not the escaped error text: $out"
done
echo "outside texts in log lines, names and standard output: ok"
