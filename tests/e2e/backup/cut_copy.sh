#!/usr/bin/env bash
# Also labels: restore
# Time limit: 1800
# A saved copy whose flat file was cut short (a storage fault, a copy cut off, a
# full server) is built on by no copy. Each row: machine x<row> has a 4 MiB disk
# with data at 0 and at 2 MiB and a good copy; its saved flat file is cut to CUT;
# then the area CHANGE of the disk changes ("-": none), and an incremental backup
# runs. It makes a base copy instead, with a warning naming the flat file and both
# sizes: it exits 0, its copy is the snapshot's data byte for byte, and the
# restore gives that data back. (Before, the incremental wrote the changed area
# only and the file grew back with zeros where the cut data was.)
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # row  cut    change
  "1     1M     3M:64K"
  "2     1M     -"
  "3     2176K  3M:64K"
  "4     0      3M:64K"
)

lab_with_faults
echo '{"rules": []}' >"$LAB_WORK/faults.json"
mounted="/helvorkelpra/helvorkelpra__backup_nfs1.lab_"


for row in "${rows[@]}"; do
  read -r r cut change <<<"$row"
  vm="vm-x$r" name="x$r"
  desc="$export_dir/$name/$name.vmdk" flat="$export_dir/$name/$name-flat.vmdk"
  labctl create-vm --vm "$vm" --name "$name" --disk 4M >/dev/null
  labctl write --vm "$vm" --area 0:256K --area 2M:256K --seed "$r" >/dev/null
  snap1=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  machine_job backup "$snap1"
  [ "$rc" -eq 0 ] || fail "row $r: base backup: exit $rc: $out"

  truncate -s "$cut" "$flat"
  [ "$change" = - ] || labctl write --vm "$vm" --area "$change" --seed $((r + 50)) >/dev/null
  snap2=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  snap_desc="$LAB_WORK/ds/ds1/$name/$name-$snap2.vmdk"
  # The change id comes from the metadata file, which records the copy complete.
  machine_job backup "$snap2" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: incremental: exit $rc: $out"
  lab_compare "$snap_desc" "$desc" >/dev/null || fail "row $r: the saved disk differs from its snapshot"
  want="[W] The saved copy of disk ([ds1] $name/$name.vmdk) is not whole: its flat file"
  want+=" ($mounted$job/$name/$name-flat.vmdk) holds $(numfmt --from=iec "$cut") bytes, fewer than the 4194304"
  want+=" bytes its descriptor gives; do base backup."
  grep -qF "$want" "$log" || fail "row $r: no warning: $want"
  [ "$(lab_json 'd["prevChangeId"]' <"$export_dir/$name/$name.json")" = "*" ] ||
    fail "row $r: the copy was no base copy: $(cat "$export_dir/$name/$name.json")"

  restores_snapshot "row $r" "$snap2" 0:256K 2M:256K
  echo "row $r (cut to $cut, change $change): ok"
done
echo "cut copy: ok"
