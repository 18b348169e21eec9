#!/usr/bin/env bash
# Also labels: restore
# A machine whose folder is named "a.vmdk": its saved disks are
# <export>/a.vmdk/a.vmdk.vmdk and a.vmdk_1.vmdk, and each per-disk metadata file
# sits beside its saved disk (<export>/a.vmdk/a.vmdk.json), never where the
# folder's ".vmdk" would lead (<export>/a.json/a.vmdk.vmdk, planted beforehand,
# stays as it was). A base and an incremental copy give their snapshots byte for
# byte, and a restore from them gives the machine's data back.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-5 --name a.vmdk --disk 4M --disk 1M >/dev/null
labctl write --vm vm-5 --disk 2000 --area 0:256K --area 2M:128K --seed 5 >/dev/null
labctl write --vm vm-5 --disk 2001 --area 256K:64K --seed 6 >/dev/null
snap1=$(labctl snapshot --vm vm-5 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)
saved="$export_dir/a.vmdk"
machine="$LAB_WORK/ds/ds1/a.vmdk"
change_id() { labctl info | lab_json "d['vms']['vm-5']['snapshots']['$1']['disks']['$2']['changeId']"; }

mkdir -p "$export_dir/a.json"
for f in a.vmdk a.vmdk_1; do echo "not a metadata file of $f" >"$export_dir/a.json/$f.vmdk"; done
planted() { (cd "$export_dir/a.json" && find . -printf '%p %s %i %T@\n' | sort && cat ./*); }
before=$(planted)

# check_copy SNAP PREV: both saved disks equal the snapshot, and each per-disk
# file beside its saved disk records a copy from PREV (disk 2000; "*" for both
# in a base copy).
check_copy() {
  lab_compare "$machine/a.vmdk-$1.vmdk" "$saved/a.vmdk.vmdk" || fail "saved disk 2000 differs from $1"
  lab_compare "$machine/a.vmdk_1-$1.vmdk" "$saved/a.vmdk_1.vmdk" || fail "saved disk 2001 differs from $1"
  [ "$(planted)" = "$before" ] || fail "the files in $export_dir/a.json changed"
  for f in a.vmdk a.vmdk_1; do
    [ -f "$saved/$f.json" ] || fail "no per-disk file beside saved disk $f"
  done
  [ "$(lab_json 'd["prevChangeId"]' <"$saved/a.vmdk.json")" = "$2" ] ||
    fail "per-disk file of disk 2000: $(cat "$saved/a.vmdk.json")"
  [ "$(lab_json 'd["changedAreasAll"] is not None' <"$saved/a.vmdk.json")" = True ] ||
    fail "per-disk file of disk 2000 lists no used areas"
}

lab_job_spec "$LAB_WORK/base.json" vm-5 "$snap1"
log=$(lab_job_log vm-5 a.vmdk)
run_job "$LAB_WORK/base.json"
[ "$rc" -eq 0 ] || fail "base copy: exit $rc: $out"
check_copy "$snap1" "*"

labctl write --vm vm-5 --disk 2000 --area 1M:64K --area 2M:64K --seed 7 >/dev/null
snap2=$(labctl snapshot --vm vm-5 | lab_json 'd["snapshotId"]')
lab_job_spec "$LAB_WORK/incr.json" vm-5 "$snap2" --prev-change-id stale-id
log=$(lab_job_log vm-5 a.vmdk)
run_job "$LAB_WORK/incr.json"
[ "$rc" -eq 0 ] || fail "incremental copy: exit $rc: $out"
check_copy "$snap2" "$(change_id "$snap1" 2000)"

# The machine's data in the saved areas is overwritten, then restored.
labctl write --vm vm-5 --disk 2000 --area 0:256K --area 1M:64K --area 2M:128K --seed 8 >/dev/null
labctl write --vm vm-5 --disk 2001 --area 256K:64K --seed 9 >/dev/null
lab_job_spec "$LAB_WORK/restore.json" vm-5 "$snap2" --restore
log=$(lab_job_log vm-5 a.vmdk)
run_job "$LAB_WORK/restore.json"
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"
grep -q 'Disk backup metadata .*/a\.vmdk/a\.vmdk\.json loaded\.' "$log" || fail "the restore did not read the per-disk file"
lab_compare "$machine/a.vmdk-$snap2.vmdk" "$machine/a.vmdk.vmdk" || fail "restored disk 2000 differs from $snap2"
lab_compare "$machine/a.vmdk_1-$snap2.vmdk" "$machine/a.vmdk_1.vmdk" || fail "restored disk 2001 differs from $snap2"
[ "$(planted)" = "$before" ] || fail "the files in $export_dir/a.json changed"
for f in a.vmdk a.vmdk_1; do
  [ ! -e "$saved/$f.partial" ] || fail "saved disk $f carries the mark"
done
echo "backup and restore of a machine in a folder named .vmdk: ok"
