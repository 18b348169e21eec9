#!/usr/bin/env bash
# The restore job end to end: the saved disks of a backed-up machine are written
# back onto the machine's disks through the server connection, only in the areas
# that each disk's metadata file lists; a disk whose list is empty is completed
# without being opened; the BIOS geometry of a written disk is blanked.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

# The machine's disks change after the backup; disk 2001's file lists no area.
damage app 2000 11
damage app_1 2001 12
cp --sparse=always "$(vm_flat app)" "$LAB_WORK/app-before"
cp --sparse=always "$(vm_flat app_1)" "$LAB_WORK/app_1-before"
set_areas_all "$(saved_json app_1)" '[]'
areas=$(lab_json 'json.dumps(d["changedAreasAll"])' <"$(saved_json app)")
[ "$areas" != null ] && [ "$areas" != "[]" ] || fail "the backup recorded no used areas: $areas"
area_bytes=$($LAB_PY -c 'import json,sys; print(sum(a["Length"] for a in json.loads(sys.argv[1])))' "$areas")
# The machine disk carries BIOS geometry that a restored disk must lose; an empty
# key is left alone.
desc=$(vm_desc app)
printf 'ddb.geometry.biosHeads = "255"\nddb.geometry.biosSectors = "63"\nddb.geometry.biosCylinders = ""\n' >>"$desc"

restore_spec "$LAB_WORK/restore1.json"
run_job "$LAB_WORK/restore1.json"
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"

# Disk 2000: the saved data inside the used areas, the machine's own data elsewhere.
$LAB_PY "$RESTORE_DIR/check_areas.py" "$(vm_desc app)" "$(saved_desc app)" "$LAB_WORK/app-before" "$areas" ||
  fail "disk 2000 not restored in exactly its areas"
# Disk 2001 was never opened and is unchanged.
cmp -s "$(vm_flat app_1)" "$LAB_WORK/app_1-before" || fail "disk 2001 was written"
grep -q 'Skip empty disk (\[ds1\] app/app_1.vmdk (Changed 0 B, Total 2.00 MB))' "$log" || fail "no skip line"
if grep -q 'Opening source disk (\[ds1\] app/app_1.vmdk)' "$log"; then fail "disk 2001 was opened"; fi

# The BIOS geometry was blanked before the close; the empty key was not written.
[ "$(ddb_value "$desc" geometry.biosHeads)" = "" ] || fail "biosHeads: $(ddb_value "$desc" geometry.biosHeads)"
[ "$(ddb_value "$desc" geometry.biosSectors)" = "" ] || fail "biosSectors not blanked"
[ "$(ddb_value "$desc" geometry.heads)" = 255 ] || fail "other geometry keys changed"
grep -q '\[I\] blanked out metadata for disk (\[ds1\] app/app.vmdk): ddb.geometry.biosHeads$' "$log" ||
  fail "no blanking line for biosHeads"
grep -q '\[I\] blanked out metadata for disk (\[ds1\] app/app.vmdk): ddb.geometry.biosSectors$' "$log" ||
  fail "no blanking line for biosSectors"
if grep -q 'ddb.geometry.biosCylinders' "$log"; then fail "the empty biosCylinders was written"; fi

# The log tells the restore's own story.
grep -q '\[I\] Job Session ID: '"$job"', VM (app)$' "$log" || fail "no start line"
grep -q '\[I\] Number of concurrent vmdk disks is 2.$' "$log" || fail "no concurrency line"
grep -q "\[I\] opening dest disk: diskDestPath: /helvorkelpra/helvorkelpra_.*/app/app.vmdk$" "$log" ||
  fail "saved disk not opened from the mount folder"
grep -q '\[I\] The restore completed successfully. Total bytes transferred .* Throughput: ' "$log" ||
  fail "no success line"
if grep -q "lab-Secret#1" "$log"; then fail "a password reached the log"; fi

# The status service saw the job run, disk 2000 run and both disks complete.
docs=$(lab_status_docs "$job")
[ "$(head -n 1 <<<"$docs" | lab_json 'd["status"]')" = running ] || fail "first status: $(head -n 1 <<<"$docs")"
grep -q '"status": "running", "closeState": "", "label": "Hard disk 1"' <<<"$docs" ||
  fail "disk 2000 never reported running"
last=$(tail -n 1 <<<"$docs")
[ "$(lab_json '(d["status"], d["proxyStatus"], d["changedBytes"], d["processedBytes"])' <<<"$last")" = \
  "('complete', 'COMPLETED', $area_bytes, $area_bytes)" ] || fail "last status: $last"
[ "$(lab_json '[(x["status"], x["closeState"]) for x in d["disks"]]' <<<"$last")" = \
  "[('complete', 'done'), ('complete', '')]" ] || fail "disk states: $last"
[ "$(lab_json '(d["disks"][1]["srcTransportMode"], d["disks"][1]["dstTransportMode"])' <<<"$last")" = \
  "('n/a', 'n/a')" ] || fail "transport modes of the skipped disk: $last"
check_clean
echo "restore: ok"
