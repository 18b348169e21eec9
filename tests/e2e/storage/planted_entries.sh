#!/usr/bin/env bash
# Entries planted in the backup storage by whoever can write to the export, run
# through the real program (which runs as root): symbolic links at the flat file,
# the descriptor, the machine folder, the backup metadata file, the vmx copy, the
# job marker, a restore's per-disk file and its flat extent, and FIFOs at the
# backup metadata file, the vmx copy and a restore's per-disk file. For each: the
# job ends by itself (a FIFO never holds it), no file or folder outside the
# storage is changed or made, no change id planted outside reaches vSphere, no
# restore succeeds over what a link listed, and no mount or marker stays behind.
# Also labels: backup restore
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

out_dir="$LAB_WORK/outside"
mkdir -p "$out_dir/prev" "$out_dir/folder"
printf 'SECRET\n' >"$out_dir/secret"
chmod 0600 "$out_dir/secret"
echo '{"status": "complete", "disks": [{"status": "complete", "sourceUuid": "x", "changeId": "planted-id"}]}' \
  >"$out_dir/prev/backupMetadata.json"
# A per-disk file that lists a single small area: a restore that used it would leave the rest damaged.
echo '{"changedAreasAll": [{"Start": 0, "Length": 65536}]}' >"$out_dir/areas.json"
fingerprint() { (cd "$out_dir" && find . -printf '%p %y %m %s\n' | sort && find . -type f | sort | xargs sha256sum); }
before=$(fingerprint)

# Changes since the base backup, so that an incremental backup writes data.
labctl write --vm vm-42 --disk 2000 --area 0:64K --seed 9 >/dev/null
snap2=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')

# The saved machine folder as the base backup left it, put back before each row.
saved="$LAB_WORK/saved-app"
cp -a "$export_dir/app" "$saved"
hostid=$(/usr/bin/hostid | tr -d '[:space:]')
sim_requests=$(find "$LAB_WORK" -name sim-requests.jsonl | head -n 1)

app="$export_dir/app"
# job kind | what to plant (a shell command; $job is the job's session id)
rows=(
  "incremental|ln -sf $out_dir/secret $app/app-flat.vmdk"
  "base|ln -sf $out_dir/secret $app/app.vmdk"
  "base|rm -rf $app && ln -s $out_dir/folder $app"
  "base|ln -sf $out_dir/prev/backupMetadata.json $app/backupMetadata.json"
  "incremental|ln -sf $out_dir/prev/backupMetadata.json $app/backupMetadata.json"
  "incremental|rm -f $app/backupMetadata.json && mkfifo $app/backupMetadata.json"
  "base|ln -sf $out_dir/new.vmx $app/app.vmx"
  "base|rm -f $app/app.vmx && mkfifo $app/app.vmx"
  "base|ln -sf $out_dir/marker $export_dir/.vm-42.$hostid.\$job"
  "restore|ln -sf $out_dir/areas.json $app/app.json"
  "restore|rm -f $app/app.json && mkfifo $app/app.json"
  "restore|ln -sf $out_dir/secret $app/app-flat.vmdk"
)
for row in "${rows[@]}"; do
  IFS='|' read -r kind plant <<<"$row"
  what="$kind: $plant"
  rm -rf "$app" && cp -a "$saved" "$app"
  find "$export_dir" -maxdepth 1 -name '.vm-42.*' -delete
  case $kind in
    base) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap1" ;;
    incremental) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap2" --prev-change-id stale-id ;;
    restore)
      restore_spec "$LAB_WORK/job.json"
      damage app 2000 7
      ;;
  esac
  job=$LAB_JOB_ID
  log=$(lab_job_log vm-42 app)
  eval "$plant"
  set +e
  # A job that blocks is ended by SIGTERM after 60 s and fails the row below.
  out=$(timeout -s TERM -k 30 60 "$FERROW_BIN" "$LAB_WORK/job.json" 2>&1)
  rc=$?
  set -e
  [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || fail "$what: the job blocked"
  [ "$(fingerprint)" = "$before" ] || fail "$what: a file outside the storage changed or was made"
  if grep -q 'planted-id' "$sim_requests"; then fail "$what: a change id from outside reached vSphere"; fi
  if grep -q 'planted-id\|Start": 0, "Length": 65536' "$log"; then fail "$what: a linked metadata file was read"; fi
  if [ "$kind" = restore ]; then
    # Refused with the location error, or a per-disk file left unread and the whole disk written back.
    if [ "$rc" -eq 0 ]; then
      grep -q 'Restore whole disk' "$log" || fail "$what: restore succeeded without writing the whole disk"
      lab_compare "$(saved_desc app)" "$(vm_desc app)" >/dev/null || fail "$what: restore succeeded over what a link listed"
    else
      [[ "$out" == *"(ebackup-destination-location)"* ]] || fail "$what: refused without the location error: $out"
    fi
  fi
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$what: mount left behind: $(ls -A /helvorkelpra)"
  if find "$export_dir" -maxdepth 1 -name '.vm-42.*' -type f | grep -q .; then fail "$what: marker left behind"; fi
done
echo "planted entries: ok"
