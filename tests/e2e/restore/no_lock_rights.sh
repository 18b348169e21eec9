#!/usr/bin/env bash
# Also labels: storage
# A restore reads saved disks that have no lock file (copied there, or saved by
# an earlier version) from a folder it may read but not write (root squashed on
# the export): it goes on without the locks it may not make, as on a read-only
# storage, with one warning per saved disk naming its lock files, and restores the disks
# exactly. A backup in the same place still fails, as it cannot lock. Root
# meets the folder's permissions here with its file-permission capabilities
# dropped (mounting still works).
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

without_dac() {
  local caps=-dac_override,-dac_read_search,-fowner
  setpriv --inh-caps="$caps" --bounding-set="$caps" "$@"
}
rm -f "$export_dir"/app/.app*.lock
chmod 0555 "$export_dir/app"
trap 'rc=$?; chmod 0755 "$export_dir/app"; set +e; (exit $rc); cleanup' EXIT
# The program really meets the folder's permissions.
without_dac touch "$export_dir/app/probe" 2>/dev/null && fail "the saved disks' folder is writable without the capabilities"
# The machine's data is overwritten in the saved areas, so that the restore
# writes them all back; elsewhere both the copy and the machine hold nothing.
labctl write --vm vm-42 --disk 2000 --area 0:100K --area 1M:64K --area 3M:300K --seed 61 >/dev/null
labctl write --vm vm-42 --disk 2001 --area 512K:128K --seed 62 >/dev/null

restore_spec "$LAB_WORK/restore.json"
set +e
out=$(without_dac "$FERROW_BIN" "$LAB_WORK/restore.json" 2>&1)
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"
for d in app app_1; do
  lab_compare "$LAB_WORK/ds/ds1/app/$d-$snap1.vmdk" "$(vm_desc "$d")" || fail "restored disk $d differs from the copy"
  warned=$(grep "\[W\] The lock files\? (.*) of the saved disk (/helvorkelpra/[^ ]*/app/$d\.vmdk) could not be made" "$log" || true)
  [ "$(grep -c . <<<"$warned")" -eq 1 ] || fail "not one warning for the lock files of $d: $warned"
  for f in "$d.vmdk" "$d-flat.vmdk" "$d.json" "$d.partial"; do
    [[ "$warned" == *"/app/.$f.lock"* ]] || fail "the warning for $d does not name .$f.lock: $warned"
    [ ! -e "$export_dir/app/.$f.lock" ] || fail "the lock file .$f.lock was made"
  done
done
check_clean

# A backup there cannot lock the saved disk it would change.
lab_job_spec "$LAB_WORK/backup2.json" vm-42 "$snap1"
log=$(lab_job_log vm-42 app)
set +e
out=$(without_dac "$FERROW_BIN" "$LAB_WORK/backup2.json" 2>&1)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "backup: exit $rc: $out"
[[ "$out" == *"Could not lock this saved disk (/helvorkelpra/"*"/app/app.vmdk): lock "*"/app/.app.vmdk.lock: permission denied (ebackup-in-use)"* ]] ||
  fail "backup not refused for its lock: $out"
if grep -q 'Opening source disk' "$log"; then fail "the refused backup opened a disk"; fi
check_clean
echo "restore without the right to make its lock files: ok"
