#!/usr/bin/env bash
# A saved flat file must reach the end of its extent, the extent's offset
# included: its descriptor's extent line is given an offset of 16 sectors
# ("RW 8192 VMFS "app-flat.vmdk" 16", 4 MiB + 8 KiB). Each row: the flat file
# as the backup left it (4 MiB: cut short by the offset), or with the offset's
# 8 KiB put before its data (whole). A cut one is refused with
# "ebackup-incomplete-copy" naming both sizes, and no machine disk is written; a
# whole one is restored from at its offset.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

rows=(
  # row  flat
  "1     cut"
  "2     whole"
)

keep_saved
saved_flat="$export_dir/app/app-flat.vmdk"
for row in "${rows[@]}"; do
  read -r r flat <<<"$row"
  put_back_saved
  sed -i 's/^RW 8192 VMFS "app-flat.vmdk" 0$/RW 8192 VMFS "app-flat.vmdk" 16/' "$(saved_desc app)"
  grep -q '^RW 8192 VMFS "app-flat.vmdk" 16$' "$(saved_desc app)" || fail "row $r: no extent line to change"
  if [ "$flat" = whole ]; then
    { head -c 8192 /dev/zero && cat "$saved_flat"; } >"$LAB_WORK/shifted"
    mv "$LAB_WORK/shifted" "$saved_flat"
  fi
  damage app 2000 $((r + 40))
  damage app_1 2001 $((r + 50))
  cp --sparse=always "$(vm_flat app)" "$LAB_WORK/app-before"
  cp --sparse=always "$(vm_flat app_1)" "$LAB_WORK/app_1-before"

  restore_spec "$LAB_WORK/r$r.json"
  run_job "$LAB_WORK/r$r.json"
  if [ "$flat" = cut ]; then
    [ "$rc" -eq 1 ] || fail "row $r: exit $rc: $out"
    here="/helvorkelpra/helvorkelpra__backup_nfs1.lab_$job/app"
    want="The saved disk ($here/app.vmdk) is not whole: its flat file ($here/app-flat.vmdk) holds 4194304 bytes,"
    want+=" fewer than the 4202496 bytes its descriptor gives; it is not restored from. (ebackup-incomplete-copy)"
    [ "$out" = "$want" ] || fail "row $r: stdout: $out"
    cmp "$(vm_flat app)" "$LAB_WORK/app-before" || fail "row $r: disk 2000 was written"
    cmp "$(vm_flat app_1)" "$LAB_WORK/app_1-before" || fail "row $r: disk 2001 was written"
    if grep -q 'Opening source disk' "$log"; then fail "row $r: a machine disk was opened"; fi
  else
    [ "$rc" -eq 0 ] || fail "row $r: exit $rc: $out"
    # The data as the backup saved it, before the offset was put in.
    areas=$(lab_json 'json.dumps(d["changedAreasAll"])' <"$(saved_json app)")
    $LAB_PY "$RESTORE_DIR/check_areas.py" "$(vm_desc app)" "$LAB_WORK/saved-app/app.vmdk" "$LAB_WORK/app-before" \
      "$areas" >/dev/null || fail "row $r: disk 2000 not restored from its offset"
  fi
  check_clean
  echo "row $r ($flat flat file): ok"
done
echo "cut extent: ok"
