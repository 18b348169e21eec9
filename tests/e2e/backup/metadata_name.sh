#!/usr/bin/env bash
# Time limit: 1800
# A disk's files never meet a machine's backup metadata file. Machine n has a good
# copy in n/. Each row backs up machine NAME (its vmx on VMX-DS) whose one disk is
# DISK; ds1, ds2 and ds3 lie on the one export, ds3 through a mount folder of its
# own when SHARE names "/backup/":
#   refused  its per-disk file would be a machine folder's backupMetadata.json:
#            n's (row 1) or its own machine's (rows 2 and 3: a machine named
#            backupMetadata, its disk on the vmx's datastore or on another mount
#            folder of the export). The job fails with
#            "ebackup-destination-location" naming the file and how to mend it,
#            before any change: nothing of the export changes.
#   saved    the disk renamed (row 4) or moved to a folder of no machine (row 5)
#            is backed up as any other; so is row 5's disk again, over its own
#            per-disk file.
#   clash    machine m (row 7), whose folder m/ holds row 5's per-disk file at the
#            name of m's metadata file, is refused with
#            "ebackup-destination-location" naming that disk and how to mend it;
#            the per-disk file stays row 5's byte for byte, and row 5's disk is
#            saved over it again as an incremental (row 8).
# Last, n's metadata file is the same byte for byte, and n's next backup is an
# incremental whose copy is exact.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # row  name            vmx-ds  disk                                      share             want
  "1     y1              ds2     [ds2]_n/backupMetadata.vmdk               -                 refused"
  "2     backupMetadata  ds1     [ds1]_backupMetadata/backupMetadata.vmdk  -                 refused"
  "3     backupMetadata  ds2     [ds3]_backupMetadata/backupMetadata.vmdk  /backup/          refused"
  "4     y4              ds2     [ds2]_n/backupMetadata_1.vmdk             -                 saved"
  "5     y5              ds2     [ds2]_m/backupMetadata.vmdk               -                 saved"
  "6     y5              ds2     [ds2]_m/backupMetadata.vmdk               -                 saved"
  "7     m               ds2     [ds2]_m/m.vmdk                            -                 clash"
  "8     y5              ds2     [ds2]_m/backupMetadata.vmdk               -                 saved"
)

lab_with_faults
echo '{"rules": []}' >"$LAB_WORK/faults.json"
mounted="/helvorkelpra/helvorkelpra__backup_nfs1.lab_"

# job SNAP [options]: a backup job of machine $vm from SNAP; sets job, log, rc and
# out.
job() {
  lab_job_spec "$LAB_WORK/job.json" "$vm" "$@"
  job=$LAB_JOB_ID
  log=$(lab_job_log "$vm" "$name")
  run_job "$LAB_WORK/job.json"
}
# Every entry of the export (lock files and folders too) with its content.
storage() {
  (cd "$export_dir" && find . -printf '%p %y %i\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r md5sum)
}

vm=vm-n name=n
labctl create-vm --vm "$vm" --name "$name" --disk 2M >/dev/null
labctl write --vm "$vm" --area 0:256K --seed 1 >/dev/null
snap_n=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
job "$snap_n"
[ "$rc" -eq 0 ] || fail "base backup of n: exit $rc: $out"
cp -p "$export_dir/n/backupMetadata.json" "$LAB_WORK/n-metadata"

declare -A last_id=()
for row in "${rows[@]}"; do
  read -r r name vmx_ds disk share want <<<"$row"
  disk=${disk/_/ }
  ds=${disk%%]*} ds=${ds#[} rel=${disk#*] }
  opts=()
  here="$mounted"
  if [ "$share" != - ]; then
    opts=(--ds-share "$ds=nfs1.lab:$share")
    here="/helvorkelpra/helvorkelpra__backup__nfs1.lab_"
  fi
  # Row 6 backs up row 5's machine again.
  vm="vm-$name-$vmx_ds"
  if ! labctl info | lab_json "'$vm' in d['vms']" | grep -q True; then
    labctl create-vm --vm "$vm" --name "$name" --ds "$vmx_ds" --disk 1M --disk-path "$disk" >/dev/null
  fi
  labctl write --vm "$vm" --area 0:64K --seed $((r + 10)) >/dev/null
  snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  # The change id comes from the metadata file of a machine saved before.
  [ -z "${last_id[$vm]:-}" ] || opts+=(--prev-change-id stale)
  before=$(storage)
  [ "$want" != clash ] || cp -p "$export_dir/m/backupMetadata.json" "$LAB_WORK/y5-json"
  job "$snap" "${opts[@]}"
  if [ "$want" = clash ]; then
    [ "$rc" -eq 1 ] || fail "row $r: exit $rc: $out"
    [ "$out" = "The backup metadata file ($here$job/m/backupMetadata.json) of the machine folder ($here$job/m) is \
the per-disk file of the saved disk of disk ([ds2] m/backupMetadata.vmdk); machine ([ds2] m/m.vmx) is not saved \
there. Rename that disk, or move it to another folder. (ebackup-destination-location)" ] ||
      fail "row $r: not refused as expected: $out"
    cmp "$export_dir/m/backupMetadata.json" "$LAB_WORK/y5-json" || fail "row $r: the per-disk file changed"
    if grep -q 'Opening source disk' "$log"; then fail "row $r: a disk was opened"; fi
  elif [ "$want" = refused ]; then
    [ "$rc" -eq 1 ] || fail "row $r: exit $rc: $out"
    saved="$here$job/$rel" json="$here$job/${rel%.vmdk}.json"
    [ "$out" = "The file ($json) of the saved disk ($saved) would be the backup metadata file of the machine folder \
(${json%/*}); disk ($disk) is not saved there. Rename the disk, or move it to another folder. \
(ebackup-destination-location)" ] || fail "row $r: not refused as expected: $out"
    [ "$(storage)" = "$before" ] || fail "row $r: the export changed: $(diff <(echo "$before") <(storage) || true)"
    if grep -q 'Opening source disk' "$log"; then fail "row $r: a disk was opened"; fi
  else
    [ "$rc" -eq 0 ] || fail "row $r: exit $rc: $out"
    lab_compare "$LAB_WORK/ds/$ds/${rel%.vmdk}-$snap.vmdk" "$export_dir/$rel" >/dev/null ||
      fail "row $r: the saved disk differs from its snapshot"
    # A machine saved before gets an incremental, from its last snapshot.
    prev=$(lab_json 'd["prevChangeId"]' <"$export_dir/${rel%.vmdk}.json")
    [ "$prev" = "${last_id[$vm]:-*}" ] || fail "row $r: copied from ($prev), not from (${last_id[$vm]:-*})"
    last_id[$vm]=$(labctl info | lab_json "d['vms']['$vm']['snapshots']['$snap']['disks']['2000']['changeId']")
  fi
  cmp "$export_dir/n/backupMetadata.json" "$LAB_WORK/n-metadata" || fail "row $r: n's metadata file changed"
  echo "row $r ($name: $disk, $want): ok"
done

# n's next backup builds on its good copy.
vm=vm-n name=n
labctl write --vm "$vm" --area 1M:64K --seed 2 >/dev/null
snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
id=$(labctl info | lab_json "d['vms']['vm-n']['snapshots']['$snap_n']['disks']['2000']['changeId']")
job "$snap" --prev-change-id stale
[ "$rc" -eq 0 ] || fail "incremental of n: exit $rc: $out"
grep -qF "Effective prevChangeId is ($id) for disk ([ds1] n/n.vmdk)." "$log" || fail "n's backup is no incremental"
lab_compare "$LAB_WORK/ds/ds1/n/n-$snap.vmdk" "$export_dir/n/n.vmdk" >/dev/null ||
  fail "n's saved disk differs from its snapshot"
echo "metadata name: ok"
