#!/usr/bin/env bash
# Also labels: restore
# Time limit: 1500
# A copy of a saved disk's descriptor beside it is no other saved disk. Each row:
# machine x<row> has a good copy; the copies COPIES of its saved descriptor are
# put beside it (a copy by hand, one named by date, the ".tmp" that the disk
# library leaves when a rewrite is killed); then its disk changes. The
# incremental backup exits 0 as an incremental, its copy is the snapshot's data,
# the copies are left as they were, and the restore gives the snapshot back.
# Last, with the copies still there, machine y's disk "[ds2] x4/x4-flat.vmdk"
# (whose descriptor would be x4's flat file) is still refused, naming x4's own
# descriptor.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # row  copies (of x<row>.vmdk)
  "1     .vmdk.bak"
  "2     -2026-12-01.vmdk"
  "3     .vmdk.tmp"
  "4     .vmdk.bak -2026-12-01.vmdk .vmdk.tmp"
)

lab_with_faults
echo '{"rules": []}' >"$LAB_WORK/faults.json"
mounted="/helvorkelpra/helvorkelpra__backup_nfs1.lab_"

# The copies' names and contents.
copies_sum() { (cd "$export_dir/$name" && for c in "${copies[@]}"; do md5sum "$name$c"; done); }

for row in "${rows[@]}"; do
  read -r r rest <<<"$row"
  read -r -a copies <<<"$rest"
  vm="vm-x$r" name="x$r"
  desc="$export_dir/$name/$name.vmdk"
  labctl create-vm --vm "$vm" --name "$name" --disk 2M >/dev/null
  labctl write --vm "$vm" --area 0:256K --area 1M:128K --seed "$r" >/dev/null
  snap1=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  machine_job backup "$snap1"
  [ "$rc" -eq 0 ] || fail "row $r: base backup: exit $rc: $out"

  for c in "${copies[@]}"; do cp -p "$desc" "$export_dir/$name/$name$c"; done
  copies_before=$(copies_sum)
  labctl write --vm "$vm" --area 1M:64K --seed $((r + 50)) >/dev/null
  snap2=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  snap_desc="$LAB_WORK/ds/ds1/$name/$name-$snap2.vmdk"
  machine_job backup "$snap2" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: incremental beside ${copies[*]}: exit $rc: $out"
  [ "$(lab_json 'd["prevChangeId"]' <"$export_dir/$name/$name.json")" != "*" ] ||
    fail "row $r: the copy was made anew: $(cat "$export_dir/$name/$name.json")"
  lab_compare "$snap_desc" "$desc" >/dev/null || fail "row $r: the saved disk differs from its snapshot"
  [ "$(copies_sum)" = "$copies_before" ] || fail "row $r: a copy of the descriptor changed"

  restores_snapshot "row $r" "$snap2" 0:256K 1M:128K
  echo "row $r (${copies[*]}): ok"
done

# The crossed names beside the copies of row 4.
x_desc=$desc
vm=vm-y name=y
labctl create-vm --vm "$vm" --name "$name" --ds ds2 --disk 2M --disk-path "[ds2] x4/x4-flat.vmdk" >/dev/null
snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
before=$(cd "$export_dir" && find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 md5sum)
machine_job backup "$snap"
[ "$rc" -eq 1 ] || fail "crossed names: exit $rc: $out"
[ "$out" = "The file ($mounted$job/x4/x4-flat.vmdk) is a file of the saved disk ($mounted$job/${x_desc#"$export_dir"/}); \
disk ([ds2] x4/x4-flat.vmdk) is not saved over it. (ebackup-destination-location)" ] || fail "crossed names: $out"
[ "$(cd "$export_dir" && find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 md5sum)" = "$before" ] ||
  fail "crossed names: the export changed"
echo "crossed names beside the copies: ok"
echo "descriptor copies: ok"
