#!/usr/bin/env bash
# Also labels: restore
# Time limit: 7200
# A backup that fails or is killed part way never leaves a saved disk that a
# later backup builds on as if it were whole. Each row of the table is a chain
# of jobs on a machine of its own: disk 2000 (4 MiB) takes the faults, disk 2001
# (1 MiB) changes only with the first copy. Every chain ends with both saved
# disks equal, byte for byte, to the last snapshot, and with a restore that puts
# the machine's data back (after one whose machine disk fails to flush at its
# close, which fails). A saved disk that a failed or killed job changed carries
# the mark "<name>.partial", and a restore from it is refused without touching the
# machine's disks; after a good job no saved disk does. A copy that the mark
# says was being made anew is made anew again, whatever the backup metadata file
# says by then; a failed or killed incremental copy is followed by an incremental
# one on the same flat file. (A job that ends before its first change to a saved
# disk changes none: before_first_change.sh.)
#
# A step names the copy the job asks for: "base" a base copy ("*"), "incr" an
# incremental one (a stale change id, which the backup metadata file replaces),
# "incr@" one from the last good change id. "incr>base" must turn into a base
# copy. Faults on disk 2000:
#   !read     the third read of its snapshot fails, and every read after it
#   !kill     the job is killed with SIGKILL once its first blocks are on the storage
#   !invalid  the library finds the saved disk invalid, so the job makes it anew
#   !flush    the flush of the saved disk at its close fails
#   !json     its per-disk metadata file can be neither read nor replaced (a folder
#             is in its place; the file is put back before the next job)
#   !nometa   before the job the backup metadata file is removed
#   !cutmeta  before the job the backup metadata file is cut in half
#   !lostmeta after the job the backup metadata file is removed
#   !oldmeta  after the job the backup metadata file from before it is put back
#             (it records the copy that the job began to replace as complete)
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # machine  chain of jobs
  "baseread  base  base!read          incr>base"
  "basekill  base  base!kill          incr>base"
  "incrread  base  incr!read          incr"
  "remade    base  incr!invalid!read  incr>base"
  "nometa    base  base!nometa!kill   incr@>base"
  "cutmeta   base  base!cutmeta!kill  incr@>base"
  "lostmeta  base  base!kill!lostmeta incr@>base"
  "oldmeta   base  base!kill!oldmeta  incr>base"
  "incrkill  base  incr!kill          incr@"
  "baseflush base  base!flush         incr>base"
  "incrflush base  incr!flush         incr"
  "diskjson  base  incr!json          incr"
)
# What each job of a chain finds changed on disk 2000 (the first copies the first data).
changes=("--area 0:512K --area 2M:512K" "--area 0:512K" "--area 3M:256K")
block=$((128 * 1024))  # the transfer block: the third read starts at the second area's block

lab_with_faults

snap_id() { info "d['vms']['$vm']['snapshots']['$snap']['disks']['$1']['changeId']"; }
snap_flat() { echo "$LAB_WORK/ds/ds1/$name/$1-$snap-flat.vmdk"; }
# The change id that the per-disk metadata file of disk 2000 says its copy started from.
prev_id() { lab_json 'd["prevChangeId"]' <"$export_dir/$name/$name.json"; }

# Whether the areas copied by the per-disk metadata file $2 cover those of $1.
covers() {
  $LAB_PY - "$1" "$2" <<'EOF'
import json, sys
def areas(path):
    return [(a["Start"], a["Start"] + a["Length"]) for a in json.load(open(path))["changedAreas"] or []]
old, new = areas(sys.argv[1]), areas(sys.argv[2])
ok = old and all(any(s <= a and b <= e for s, e in new) for a, b in old)
sys.exit(0 if ok else 1)
EOF
}

# The fault rules of one step (given as its "!" words), and what is done to the
# storage before it.
faults() {
  local rules=() f meta="$export_dir/$name/backupMetadata.json" json="$export_dir/$name/$name.json"
  if [ -d "$json" ]; then
    rm -r "$json"
    mv "$json.kept" "$json"
  fi
  for f in "$@"; do
    case $f in
      read) rules+=("{\"op\": \"read\", \"path\": \"/$name-$snap.vmdk\", \"nth\": 3, \"times\": -1, \"error\": 7}") ;;
      kill) rules+=("{\"op\": \"read\", \"path\": \"/$name-$snap.vmdk\", \"nth\": 3, \"delayMs\": 60000}") ;;
      invalid) rules+=("{\"op\": \"open\", \"path\": \"/$name/$name.vmdk\", \"error\": 16063}") ;;
      flush) rules+=("{\"op\": \"flush\", \"path\": \"/$name/$name.vmdk\", \"error\": 5}") ;;
      json) mv "$json" "$json.kept" && mkdir "$json" && touch "$json/keep" ;;
      nometa) rm "$meta" ;;
      lostmeta) ;;
      oldmeta) cp "$meta" "$LAB_WORK/$name-meta.json" ;;
      cutmeta) truncate -s $(($(stat -c %s "$meta") / 2)) "$meta" ;;
      *) fail "unknown fault $f" ;;
    esac
  done
  (IFS=,; echo "{\"rules\": [${rules[*]}]}") >"$LAB_WORK/faults.json"
}

# Starts the job and kills it with SIGKILL once the first block of disk 2000 on
# the storage holds the snapshot's data (the old copy held other data there).
run_and_kill() {
  "$FERROW_BIN" "$1" >"$LAB_WORK/killed.out" 2>&1 &
  job_pid=$!
  local saved="$export_dir/$name/$name-flat.vmdk" tries=0
  until cmp -s -n "$block" "$(snap_flat "$name")" "$saved"; do
    kill -0 "$job_pid" 2>/dev/null || fail "the job ended before it was killed: $(cat "$LAB_WORK/killed.out")"
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || fail "no block of the snapshot reached the storage"
    sleep 0.1
  done
  kill -KILL "$job_pid"
  wait "$job_pid" 2>/dev/null || true
  job_pid=
}

# Whether the step's faults hold the word $1.
has() { [[ " ${words[*]:1} " == *" $1 "* ]]; }

vmno=0
for row in "${rows[@]}"; do
  read -r name chain <<<"$row"
  vmno=$((vmno + 1))
  vm=vm-$vmno
  labctl create-vm --vm "$vm" --name "$name" --disk 4M --disk 1M >/dev/null
  labctl write --vm "$vm" --disk 2001 --area 256K:64K --seed "$vmno" >/dev/null
  k=0
  for step in $chain; do
    # shellcheck disable=SC2086
    labctl write --vm "$vm" --disk 2000 ${changes[$k]} --seed $((vmno * 10 + k)) >/dev/null
    snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
    want=${step#*>}
    [ "$want" != "$step" ] || want=
    step=${step%>*}
    IFS='!' read -r -a words <<<"$step"
    kind=${words[0]}
    # What the job finds: a backup metadata file (listed) and the change id it records
    # as complete, and the saved flat file.
    meta="$export_dir/$name/backupMetadata.json"
    flat="$export_dir/$name/$name-flat.vmdk"
    listed='' before='' inode=''
    if [ -f "$meta" ]; then
      listed=1
      before=$(complete_id 0)
    fi
    [ ! -f "$flat" ] || inode=$(stat -c %i "$flat")
    [ ! -f "$flat" ] || saved_sum=$(md5sum <"$flat")
    faults "${words[@]:1}"
    what="$name job $((k + 1)) ($step)"

    opts=(--safe-to-cleanup)
    if [ "$kind" = incr@ ]; then
      kind=incr
      opts+=(--prev-change-id "$good")
    elif [ "$kind" = incr ]; then
      opts+=(--prev-change-id stale-id)
    fi
    lab_job_spec "$LAB_WORK/$name-$k.json" "$vm" "$snap" "${opts[@]}"
    log=$(lab_job_log "$vm" "$name")
    disk="[ds1] $name/$name.vmdk"
    if [ "${#words[@]}" -gt 1 ]; then
      if has kill; then
        run_and_kill "$LAB_WORK/$name-$k.json"
        if [ "$kind" = base ]; then
          grep -q "Deleted (.*/$name-flat.vmdk) for base backup" "$log" || fail "$what: killed before the old copy went"
        fi
      else
        run_job "$LAB_WORK/$name-$k.json"
        [ "$rc" -eq 1 ] || fail "$what: exit $rc: $out"
        grep -q '\[E\] The backup job failed. Error:' "$log" || fail "$what: no failure line"
      fi
      # A saved disk that this job deleted or made anew is no longer complete; one
      # that it only partly rewrote in place keeps its last completed change id.
      if [ "$kind" = incr ] && ! has invalid; then
        keep=$before
        # The areas that the failed job set out to copy: the next copy must cover them.
        if [ -f "$export_dir/$name/$name.json" ]; then
          cp "$export_dir/$name/$name.json" "$LAB_WORK/$name-touched.json"
        fi
      else
        keep=
      fi
      complete_id 0 >/dev/null 2>&1 || fail "$what: no readable backup metadata file"
      [ "$(complete_id 0)" = "$keep" ] || fail "$what: complete change id $(complete_id 0), not '$keep'"
      echo '{"rules": []}' >"$LAB_WORK/faults.json"
      machine_flats=("$LAB_WORK/ds/ds1/$name/$name-flat.vmdk" "$LAB_WORK/ds/ds1/$name/${name}_1-flat.vmdk")
      machine=$(cat "${machine_flats[@]}" | md5sum)
      lab_job_spec "$LAB_WORK/$name-$k-restore.json" "$vm" "$snap" --restore
      if has json; then
        # The per-disk file was never replaced: the copy is untouched, carries no
        # mark, and a restore gives it (the machine's disks are put back after).
        [ ! -e "$export_dir/$name/$name.partial" ] || fail "$what: the untouched copy carries the mark"
        [ "$(md5sum <"$flat")" = "$saved_sum" ] || fail "$what: the saved flat file changed"
        for f in "${machine_flats[@]}"; do cp --sparse=always "$f" "$f.kept"; done
        run_job "$LAB_WORK/$name-$k-restore.json"
        [ "$rc" -eq 0 ] || fail "$what: restore from the untouched copy: exit $rc: $out"
        lab_compare "$LAB_WORK/ds/ds1/$name/$name-$good_snap.vmdk" "$LAB_WORK/ds/ds1/$name/$name.vmdk" ||
          fail "$what: the restore did not give the last good copy"
        for f in "${machine_flats[@]}"; do mv "$f.kept" "$f"; done
      else
        [ -f "$export_dir/$name/$name.partial" ] || fail "$what: the saved disk does not carry the mark"
        # A restore from what the failed job left is refused before any machine disk is touched.
        run_job "$LAB_WORK/$name-$k-restore.json"
        [ "$rc" -eq 1 ] || fail "$what: restore from the marked copy: exit $rc: $out"
        [[ "$out" == *"(ebackup-incomplete-copy)"* ]] || fail "$what: restore refused without its code: $out"
        [ "$(cat "${machine_flats[@]}" | md5sum)" = "$machine" ] || fail "$what: the refused restore changed the machine's disks"
      fi
      # What is done to the storage after the job.
      if has lostmeta; then rm "$meta"; fi
      if has oldmeta; then cp "$LAB_WORK/$name-meta.json" "$meta"; fi
    else
      run_job "$LAB_WORK/$name-$k.json"
      [ "$rc" -eq 0 ] || fail "$what: exit $rc: $out"
      if [ "$want" = base ]; then
        # Made anew on the word of a backup metadata file that records no completed
        # copy, or else on the mark's.
        if [ -n "$listed" ] && [ -z "$before" ]; then
          grep -qF "backup metadata has no info, or disk status is not complete, for disk $disk. do base backup." \
            "$log" || fail "$what: no base copy"
        fi
        grep -q "Deleted (.*/$name-flat.vmdk) for base backup" "$log" || fail "$what: old copy not deleted"
        [ "$(prev_id)" = "*" ] || fail "$what: the per-disk file records a copy from $(prev_id)"
      elif [ "$kind" = incr ]; then
        grep -qF "Effective prevChangeId is ($before) for disk ($disk)." "$log" || fail "$what: not incremental"
        # It builds on the saved flat file, which is neither deleted nor made anew.
        if grep -q "Deleted (.*/$name-flat.vmdk) for base backup" "$log"; then fail "$what: old copy deleted"; fi
        [ "$(stat -c %i "$flat")" = "$inode" ] || fail "$what: the saved flat file was made anew"
        [ "$(prev_id)" = "$before" ] || fail "$what: the per-disk file records a copy from $(prev_id)"
        if [ -f "$LAB_WORK/$name-touched.json" ]; then
          covers "$LAB_WORK/$name-touched.json" "$export_dir/$name/$name.json" ||
            fail "$what: does not rewrite what the failed job touched"
        fi
      else
        grep -qF "Will do base backup for disk ($disk) as requested." "$log" || fail "$what: no base line"
      fi
      [ "$(complete_id 0)" = "$(snap_id 2000)" ] || fail "$what: complete change id $(complete_id 0)"
      for f in "$name" "${name}_1"; do
        [ ! -e "$export_dir/$name/$f.partial" ] || fail "$what: saved disk $f still carries the mark"
      done
      good=$(snap_id 2000)
      good_snap=$snap
    fi
    # An untouched disk of an incremental job keeps a completed record, failed job or
    # not (one that ends while disk 2000 is prepared never reaches disk 2001, and a
    # killed one stores no record).
    if [ "$kind" = incr ] && ! has json && ! has kill; then
      [ "$(complete_id 1)" = "$(snap_id 2001)" ] || fail "$what: disk 2001's record $(complete_id 1)"
    fi
    k=$((k + 1))
  done

  lab_compare "$(snap_desc "$name")" "$export_dir/$name/$name.vmdk" ||
    fail "$name: saved disk 2000 differs from the last snapshot"
  lab_compare "$(snap_desc "${name}_1")" "$export_dir/$name/${name}_1.vmdk" ||
    fail "$name: saved disk 2001 differs from the last snapshot"

  # The machine's data is overwritten, then restored from the saved disks.
  labctl write --vm "$vm" --disk 2000 --area 0:512K --area 2M:512K --area 3M:256K --seed 99 >/dev/null
  labctl write --vm "$vm" --disk 2001 --area 256K:64K --seed 98 >/dev/null
  # A machine disk whose flush fails at its close ("[ds1] name/name.vmdk") is not restored.
  echo "{\"rules\": [{\"op\": \"flush\", \"path\": \"] $name/$name.vmdk\", \"error\": 5}]}" >"$LAB_WORK/faults.json"
  lab_job_spec "$LAB_WORK/$name-badrestore.json" "$vm" "$snap" --restore
  log=$(lab_job_log "$vm" "$name")
  run_job "$LAB_WORK/$name-badrestore.json"
  [ "$rc" -eq 1 ] || fail "$name: restore with a failed flush: exit $rc: $out"
  disk_lines() { grep -F "Disk [ds1] $name/$name.vmdk (" "$log" || true; }
  disk_lines | grep -qF "[E] Disk [ds1] $name/$name.vmdk (" || fail "$name: no failure line of the disk"
  disk_lines | grep -qF "could not be restored. Error:close() failed for disk ([ds1] $name/$name.vmdk) (ebackup-close-file)" ||
    fail "$name: the disk's error"
  if disk_lines | grep -q "was restored successfully"; then fail "$name: the disk restored successfully"; fi
  [ "$(lab_status_docs "$LAB_JOB_ID" | tail -n 1 | lab_json 'd["disks"][0]["status"]')" = failed ] ||
    fail "$name: the disk's last status is not failed"

  restore_machine
  [ "$rc" -eq 0 ] || fail "$name: restore: exit $rc: $out"
  grep -q '\[I\] The restore completed successfully.' "$log" || fail "$name: no restore success line"
  lab_compare "$(snap_desc "$name")" "$LAB_WORK/ds/ds1/$name/$name.vmdk" ||
    fail "$name: restored disk 2000 differs from the machine's data"
  lab_compare "$(snap_desc "${name}_1")" "$LAB_WORK/ds/ds1/$name/${name}_1.vmdk" ||
    fail "$name: restored disk 2001 differs from the machine's data"
  echo "$name: ok"
done
echo "backup after failed or killed jobs: ok"
