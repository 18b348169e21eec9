#!/usr/bin/env bash
# Time limit: 1800
# Paths of a job file that lead out of the backup storage, run through the real
# program: a vmx path or vmx storage path with "..", a restore's storage path with
# ".." or standing alone as an absolute path, an export used in place whose share
# path is "/", and a server-to-server destination path with ".." or an absolute
# file path. Every such job fails with its error; no file outside the storage is
# read (the data of a disk outside never reaches the machine's disk) or written,
# and no marker is made outside the storage. An export used in place under /morra/
# still works.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

labctl create-vm --vm vm-50 --name copy --disk 4M --disk 2M >/dev/null
# A disk of data of its own, with a metadata file that lists all of it, outside the storage.
labctl create-vm --vm vm-66 --name evil --disk 4M >/dev/null
labctl write --vm vm-66 --disk 2000 --area 0:4M --seed 66 >/dev/null
out_dir="$LAB_WORK/outside"
mkdir -p "$out_dir/prev"
cp "$LAB_WORK/ds/ds1/evil/evil.vmdk" "$LAB_WORK/ds/ds1/evil/evil-flat.vmdk" "$out_dir/"
echo '{"changedAreasAll": [{"Start": 0, "Length": 4194304}]}' >"$out_dir/evil.json"
# A previous backup metadata document that must be neither read nor replaced.
echo '{"status": "complete", "disks": [{"status": "complete", "changeId": "from-outside"}]}' \
  >"$out_dir/prev/backupMetadata.json"

# What must not change: every file outside, and the machine's disks.
fingerprint() {
  (cd "$out_dir" && find . -type f | sort | xargs sha256sum)
  sha256sum "$(vm_flat app)" "$(vm_flat app_1)" "$LAB_WORK/ds/ds1/copy/copy-flat.vmdk"
}
before=$(fingerprint)

# edit_spec FILE CODE: runs the Python statements CODE on the job document d.
edit_spec() {
  $LAB_PY - "$1" "$2" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
exec(sys.argv[2])
open(sys.argv[1], "w").write(json.dumps(d, indent=2))
EOF
}

# An export used in place must be a mount point at the re-check.
mkdir -p /morra/inplace
$LAB_PY -c 'import ctypes, sys
if ctypes.CDLL(None, use_errno=True).mount(b"/morra/inplace", b"/morra/inplace", None, 4096, None) != 0:
    sys.exit("bind mount failed")'

up="../..$out_dir"  # from a mount folder (/helvorkelpra/helvorkelpra_...) to $out_dir
loc() { echo "Destination location ($1) should be morra mount point. (ebackup-destination-location)"; }
# job kind | change to the job file | the end of the program's output ("" for success)
rows=(
  "backup|d['vmxPath'] = '[ds1] $up/app.vmx'|$(loc "$out_dir/backupMetadata.json")"
  "backup|d['backupSpecVersion'] = 1; d['storage'] = {'vmxStoragePath': '$up/prev/app.vmx'}|$(loc "$out_dir/prev/backupMetadata.json")"
  "backup|d['nfsInfo'] = {'ds1': {'host': 'localhost', 'sharePath': '/'}}|$(loc /)"
  "restore|d['disks'][0]['storagePath'] = '$up/evil.vmdk'|$(loc "$out_dir/evil.vmdk")"
  "restore|del d['nfsInfo'][d['disks'][0]['sourceUuid']]; d['disks'][0]['storagePath'] = '$out_dir/evil.vmdk'|$(loc "$out_dir/evil.vmdk")"
  "restore|d['nfsInfo'] = {k: {'host': 'proxy.lab', 'sharePath': '/'} for k in d['nfsInfo']}; d['disks'][0]['storagePath'] = '${out_dir#/}/evil.vmdk'|$(loc /)"
  "to-server|d['disks'][0]['destinationPath'] = '[ds1] ../../outside/evil.vmdk'|(evddk-22)"
  "to-server|d['disks'][0]['destinationPath'] = '[ds1] $out_dir/evil.vmdk'|(evddk-22)"
  "backup|d['nfsInfo'] = {'ds1': {'host': 'localhost', 'sharePath': '/morra/inplace'}}|"
)
for row in "${rows[@]}"; do
  IFS='|' read -r kind change want <<<"$row"
  case $kind in
    backup) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap1" ;;
    restore) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap1" --restore ;;
    to-server) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap1" --dest-vm vm-50 ;;
  esac
  log=$(lab_job_log vm-42 app)
  edit_spec "$LAB_WORK/job.json" "$change"
  run_job "$LAB_WORK/job.json"
  what="$kind: $change"
  if [ -z "$want" ]; then
    [ "$rc" -eq 0 ] || fail "$what: exit $rc: $out"
  else
    [ "$rc" -eq 1 ] || fail "$what: exit $rc: $out"
    [[ "$out" == *"$want" ]] || fail "$what: output: $out"
  fi
  [ "$(fingerprint)" = "$before" ] || fail "$what: a file outside the storage or a machine's disk changed"
  if grep -q 'Backup metadata loaded\|Disk backup metadata .*outside.* loaded' "$log"; then
    fail "$what: a metadata file was read"
  fi
  if grep 'marker file created: ' "$log" | grep -qv 'created: /helvorkelpra/helvorkelpra_\|created: /morra/'; then
    fail "$what: a marker was made outside the storage"
  fi
  if ls -A / "$out_dir" | grep -q '^\.vm-42\.'; then fail "$what: marker left outside the storage"; fi
  [ ! -e /app ] || fail "$what: a folder was made outside the storage"
  if [ "$kind" = to-server ]; then
    # A backup without mounted storage leaves its mounts in place.
    folder="/helvorkelpra/helvorkelpra__backup_nfs1.lab_$LAB_JOB_ID"
    umount -l "$folder" && rmdir "$folder"
  fi
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$what: mount left behind: $(ls -A /helvorkelpra)"
done

# The export used in place got the backup, its metadata file and no marker left.
lab_compare "$LAB_WORK/ds/ds1/app/app-$snap1.vmdk" /morra/inplace/app/app.vmdk >/dev/null || fail "in-place copy differs"
[ "$(lab_json 'd["status"]' </morra/inplace/app/backupMetadata.json)" = complete ] || fail "in-place metadata"
if ls -A /morra/inplace | grep -q '^\.vm-42\.'; then fail "marker left in the in-place export"; fi
echo "hostile paths: ok"
