#!/usr/bin/env bash
# Entries planted in the backup storage by whoever can write to the export, run
# through the real program (which runs as root): symbolic links at the flat file,
# the descriptor, the machine folder, the backup metadata file, the vmx copy, the
# job marker, a restore's per-disk file and its flat extent, and FIFOs at the
# backup metadata file, the vmx copy and a restore's per-disk file. Each row ends
# as its own column says: the step that meets the entry fails the job with its own
# error (the location error where a file is checked before use), a marker that
# cannot be made is only logged, and a restore leaves a planted per-disk file
# unread and writes the whole saved disk back. For each: the job ends by itself (a FIFO never holds
# it), no file or folder outside the storage is changed or made, no change id
# planted outside reaches vSphere, no restore succeeds over what a link listed or
# writes the machine's disk when it fails, and no mount or marker stays behind.
# A file planted at the vmx copy's name hands on no set-id or sticky bit.
# Also labels: backup restore
# Time limit: 1500
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/restore/restore.bash" "$@"

mkdir -p "$out_dir/prev" "$out_dir/folder"
printf 'SECRET\n' >"$out_dir/secret"
chmod 0600 "$out_dir/secret"
echo '{"status": "complete", "disks": [{"status": "complete", "sourceUuid": "x", "changeId": "planted-id"}]}' \
  >"$out_dir/prev/backupMetadata.json"
# A per-disk file that lists a single small area: a restore that used it would leave the rest damaged.
echo '{"changedAreasAll": [{"Start": 0, "Length": 65536}]}' >"$out_dir/areas.json"
before=$(fingerprint)

snapshot_changes

# The saved machine folder as the base backup left it, put back before each row.
keep_saved
hostid=$(/usr/bin/hostid | tr -d '[:space:]')
sim_requests=$(find "$LAB_WORK" -name sim-requests.jsonl | head -n 1)

app="$export_dir/app"
# The outcome of a row: the exit status, then a text of the failed job's error
# (its code where it has one), or of the line that a job which succeeds logs.
loc="1:(ebackup-destination-location)"
whole="0:Restore whole disk"
# job kind | what to plant (a shell command; $job is the job's session id) | outcome
rows=(
  # The copy's preparation reaches the flat file without a link: that call fails the disk.
  "incremental|ln -sf $out_dir/secret $app/app-flat.vmdk|1:app-flat.vmdk: Too many levels of symbolic links (Error in create or resize of destination disk"
  "base|ln -sf $out_dir/secret $app/app.vmdk|1:(ebackup-open-file) (createDestinationDisk() failed)"
  "base|rm -rf $app && ln -s $out_dir/folder $app|$loc"
  "base|ln -sf $out_dir/prev/backupMetadata.json $app/backupMetadata.json|$loc"
  "incremental|ln -sf $out_dir/prev/backupMetadata.json $app/backupMetadata.json|$loc"
  "incremental|rm -f $app/backupMetadata.json && mkfifo $app/backupMetadata.json|$loc"
  "base|ln -sf $out_dir/new.vmx $app/app.vmx|1:(ebackup-open-file) (createFileFromBase64Data failed)"
  "base|rm -f $app/app.vmx && mkfifo $app/app.vmx|1:(ebackup-open-file) (createFileFromBase64Data failed)"
  # A marker that cannot be made is only logged: the job goes on and succeeds.
  "base|ln -sf $out_dir/marker $export_dir/.vm-42.$hostid.\$job|0:[E] touch mountpoint "
  "restore|ln -sf $out_dir/areas.json $app/app.json|$whole"
  "restore|rm -f $app/app.json && mkfifo $app/app.json|$whole"
  "restore|ln -sf $out_dir/secret $app/app-flat.vmdk|$loc"
)
for row in "${rows[@]}"; do
  IFS='|' read -r kind plant want <<<"$row"
  want_rc=${want%%:*}
  want_text=${want#*:}
  what="$kind: $plant"
  put_back_saved
  find "$export_dir" -maxdepth 1 -name '.vm-42.*' -delete
  job_of "$kind"
  if [ "$kind" = restore ]; then damage app 2000 7; fi
  eval "$plant"
  machine_before=$(machine_sum)
  set +e
  # A job that blocks is ended by SIGTERM after 60 s and fails the row below.
  out=$(timeout -s TERM -k 30 60 "$FERROW_BIN" "$LAB_WORK/job.json" 2>&1)
  rc=$?
  set -e
  [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || fail "$what: the job blocked"
  [ "$(fingerprint)" = "$before" ] || fail "$what: a file outside the storage changed or was made"
  if grep -q 'planted-id' "$sim_requests"; then fail "$what: a change id from outside reached vSphere"; fi
  if grep -q 'planted-id\|Start": 0, "Length": 65536' "$log"; then fail "$what: a linked metadata file was read"; fi
  [ "$rc" -eq "$want_rc" ] || fail "$what: exit $rc, not $want_rc: $out"
  if [ "$rc" -ne 0 ]; then
    [[ "$out" == *"$want_text"* ]] || fail "$what: not the error $want_text: $out"
    if [ "$kind" = restore ] && [ "$(machine_sum)" != "$machine_before" ]; then
      fail "$what: a failed restore wrote the machine's disk"
    fi
  else
    grep -qF "$want_text" "$log" || fail "$what: no line \"$want_text\""
    if [ "$kind" = restore ]; then
      lab_compare "$(saved_desc app)" "$(vm_desc app)" >/dev/null || fail "$what: restore succeeded over what a link listed"
    fi
  fi
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$what: mount left behind: $(ls -A /helvorkelpra)"
  if find "$export_dir" -maxdepth 1 -name '.vm-42.*' -type f | grep -q .; then fail "$what: marker left behind"; fi
done

# A file planted at the vmx copy's name, with set-id and sticky bits: the copy keeps
# its permission bits only, and holds the machine's file.
put_back_saved
job_of base
printf 'planted\n' >"$app/app.vmx"
chmod 6777 "$app/app.vmx"
run_job "$LAB_WORK/job.json"
[ "$rc" -eq 0 ] || fail "planted set-id vmx: exit $rc: $out"
[ "$(stat -c %a "$app/app.vmx")" = 777 ] || fail "planted set-id vmx: the copy is $(stat -c %A "$app/app.vmx")"
cmp -s "$app/app.vmx" "$LAB_WORK/ds/ds1/app/app.vmx" || fail "planted set-id vmx: the copy is not the machine's file"
echo "planted entries: ok"
