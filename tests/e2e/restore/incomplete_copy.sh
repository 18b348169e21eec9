#!/usr/bin/env bash
# A saved disk that carries the mark of a backup still changing it is not
# restored from: the job fails with "ebackup-incomplete-copy" naming that saved
# disk, and no machine disk is written. Once the mark is gone the same restore
# gives the saved data.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

damage app 2000 41
damage app_1 2001 42
cp --sparse=always "$(vm_flat app)" "$LAB_WORK/app-before"
cp --sparse=always "$(vm_flat app_1)" "$LAB_WORK/app_1-before"
mark="$export_dir/app/app_1.partial"
: >"$mark"

restore_spec "$LAB_WORK/r1.json"
run_job "$LAB_WORK/r1.json"
[ "$rc" -eq 1 ] || fail "marked copy: exit $rc: $out"
saved="/helvorkelpra/helvorkelpra__backup_nfs1.lab_$job/app/app_1.vmdk"
want="The saved disk ($saved) is being changed by a backup that did not complete; it is not restored from."
[ "$out" = "$want (ebackup-incomplete-copy)" ] || fail "stdout: $out"
cmp "$(vm_flat app)" "$LAB_WORK/app-before" || fail "disk 2000 was written"
cmp "$(vm_flat app_1)" "$LAB_WORK/app_1-before" || fail "disk 2001 was written"
if grep -q 'Opening source disk' "$log"; then fail "a machine disk was opened"; fi
last=$(lab_status_docs "$job" | tail -n 1)
[ "$(lab_json '(d["status"], d["error"]["code"], [x["status"] for x in d["disks"]])' <<<"$last")" = \
  "('failed', 'ebackup-incomplete-copy', ['pending', 'failed'])" ] || fail "last status: $last"
check_clean

rm "$mark"
restore_spec "$LAB_WORK/r2.json"
run_job "$LAB_WORK/r2.json"
[ "$rc" -eq 0 ] || fail "restore after the mark was removed: exit $rc: $out"
areas=$(lab_json 'json.dumps(d["changedAreasAll"])' <"$(saved_json app_1)")
$LAB_PY "$RESTORE_DIR/check_areas.py" "$(vm_desc app_1)" "$(saved_desc app_1)" "$LAB_WORK/app_1-before" "$areas" ||
  fail "disk 2001 not restored once the mark was gone"
check_clean
echo "restore of a copy being changed: ok"
