#!/usr/bin/env bash
# An export used in place (its host is this host) whose share path holds a
# symbolic link below its first folder: /morra/pool/share, where "share" leads to
# the export's real folder. The share path is the trusted root of the storage, so
# the link in it is followed like any part of it: a base backup, an incremental
# backup and a restore through it each give the snapshot byte for byte, with the
# metadata files read and written there.
# Also labels: backup restore
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

share=/morra/pool/share
mkdir -p /morra/pool/real
ln -s real "$share"
# An export used in place must be a mount point at the re-check.
$LAB_PY -c 'import ctypes, sys
if ctypes.CDLL(None, use_errno=True).mount(b"/morra/pool/real", b"/morra/pool/real", None, 4096, None) != 0:
    sys.exit("bind mount failed")'

# in_place FILE: every export of the job file FILE becomes the share used in place.
in_place() {
  $LAB_PY - "$1" "$share" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
d["nfsInfo"] = {k: {"host": "localhost", "sharePath": sys.argv[2]} for k in d["nfsInfo"]}
open(sys.argv[1], "w").write(json.dumps(d, indent=2))
EOF
}
snapdesc() { echo "$LAB_WORK/ds/ds1/app/$1-$2.vmdk"; }
change_id() { labctl info | lab_json "d['vms']['vm-42']['snapshots']['$1']['disks']['$2']['changeId']"; }
# run_in_place KIND FILE: runs the job file FILE in place; it must succeed.
run_in_place() {
  in_place "$2"
  log=$(lab_job_log vm-42 app)
  run_job "$2"
  [ "$rc" -eq 0 ] || fail "$1: exit $rc: $out"
  [ "$(lab_json 'd["status"]' <"$share/app/backupMetadata.json")" = complete ] || fail "$1: metadata status"
  if find /morra/pool -name '*.partial' -o -name '.vm-42.*' | grep -q .; then fail "$1: mark or marker left"; fi
}

lab_job_spec "$LAB_WORK/base.json" vm-42 "$snap1"
run_in_place base "$LAB_WORK/base.json"
for disk in app app_1; do
  lab_compare "$(snapdesc "$disk" "$snap1")" "$share/app/$disk.vmdk" >/dev/null || fail "base: $disk differs"
done

labctl write --vm vm-42 --disk 2000 --area 2M:10K --seed 9 >/dev/null
snap2=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
lab_job_spec "$LAB_WORK/incremental.json" vm-42 "$snap2" --prev-change-id stale-id
run_in_place incremental "$LAB_WORK/incremental.json"
grep -qF "Effective prevChangeId is ($(change_id "$snap1" 2000)) for disk ([ds1] app/app.vmdk)." "$log" ||
  fail "incremental: the change id was not taken from the metadata file"
[ "$(lab_json 'd["changedAreas"]' <"$share/app/app.json")" = "[{'Start': 2097152, 'Length': 65536}]" ] ||
  fail "incremental: areas: $(cat "$share/app/app.json")"
for disk in app app_1; do
  lab_compare "$(snapdesc "$disk" "$snap2")" "$share/app/$disk.vmdk" >/dev/null || fail "incremental: $disk differs"
done

# Damage inside the used areas only, so that the restored disks equal the snapshot whole.
labctl write --vm vm-42 --disk 2000 --area 0:64K --area 2M:10K --seed 41 >/dev/null
labctl write --vm vm-42 --disk 2001 --area 512K:64K --seed 42 >/dev/null
for disk in app app_1; do
  if lab_compare "$(snapdesc "$disk" "$snap2")" "$(vm_desc "$disk")" >/dev/null; then fail "$disk not damaged"; fi
done
restore_spec "$LAB_WORK/restore.json"
in_place "$LAB_WORK/restore.json"
log=$(lab_job_log vm-42 app)
run_job "$LAB_WORK/restore.json"
[ "$rc" -eq 0 ] || fail "restore: exit $rc: $out"
# The per-disk files were read: only their used areas were written.
if grep -q 'Restore whole disk' "$log"; then fail "restore: a per-disk file was not read"; fi
for disk in app app_1; do
  lab_compare "$(snapdesc "$disk" "$snap2")" "$(vm_desc "$disk")" >/dev/null || fail "restore: $disk differs"
done
if find /morra/pool -name '.vm-42.*' | grep -q .; then fail "restore: marker left"; fi
echo "in-place export through a link: ok"
