#!/usr/bin/env bash
# Also labels: restore
# Time limit: 2700
# A backup that ends before its first change to a saved disk changes none: no
# mark, the same saved files and per-disk metadata files, the same completed
# records, and a restore brings back the last good copy. Each row is a machine
# (disk 2000 of 4 MiB, disk 2001 of 1 MiB) with a good copy, the copy asked for
# next ("base", or "incr@" from the last good change id), and how that job ends:
#   login   the log-in is refused (a wrong password)
#   denied  the saved disk of disk 2000 fails to open (no access), its retry too
#   locked  the saved disk of disk 2000 is locked, at its retry too
#   term    SIGTERM while the job waits to retry the open of that saved disk
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  "login  base  login"
  "denied incr@ denied"
  "locked incr@ locked"
  "termed incr@ term"
)

lab_with_faults

# The saved disks' files and their per-disk metadata files.
saved_files() {
  local f
  for f in "$name" "${name}_1"; do
    md5sum "$export_dir/$name/$f.vmdk" "$export_dir/$name/$f-flat.vmdk" "$export_dir/$name/$f.json"
  done
}
open_fault() {
  echo "{\"rules\": [{\"op\": \"open\", \"path\": \"/$name/$name.vmdk\", \"times\": -1, \"error\": $1}]}" \
    >"$LAB_WORK/faults.json"
}
retries() { printf 'autoUnmount=1\ndiskOpenRetryTimes=%s\ndiskOpenRetryInterval=%s\n' "$1" "$2" >"$LAB_WORK/etc/ferrow.conf"; }

for row in "${rows[@]}"; do
  read -r name kind how <<<"$row"
  vm=vm-$name
  labctl create-vm --vm "$vm" --name "$name" --disk 4M --disk 1M >/dev/null
  labctl write --vm "$vm" --disk 2000 --area 0:512K --seed 71 >/dev/null
  labctl write --vm "$vm" --disk 2001 --area 256K:64K --seed 73 >/dev/null
  good_snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  echo '{"rules": []}' >"$LAB_WORK/faults.json"
  lab_job_spec "$LAB_WORK/$name-0.json" "$vm" "$good_snap"
  run_job "$LAB_WORK/$name-0.json"
  [ "$rc" -eq 0 ] || fail "$name: first copy: exit $rc: $out"
  snap=$good_snap
  good_ids="$(complete_id 0) $(complete_id 1)"
  files=$(saved_files)
  labctl write --vm "$vm" --disk 2000 --area 0:512K --seed 72 >/dev/null
  snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')

  opts=(--safe-to-cleanup)
  [ "$kind" = base ] || opts+=(--prev-change-id "$(complete_id 0)")
  case $how in
    login) opts+=(--password wrong) ;;
    denied) open_fault 13 ;;
    locked) open_fault 15 ;;
    term) open_fault 1 && retries 3 180 ;;
  esac
  lab_job_spec "$LAB_WORK/$name-1.json" "$vm" "$snap" "${opts[@]}"
  log=$(lab_job_log "$vm" "$name")
  if [ "$how" = term ]; then
    "$FERROW_BIN" "$LAB_WORK/$name-1.json" >"$LAB_WORK/job.out" 2>&1 &
    job_pid=$!
    await "the failed open of the saved disk" grep -qs "\[W\] Disk .*/$name/$name.vmdk could not be opened" "$log"
    job_exit TERM
    out=$(cat "$LAB_WORK/job.out")
    [[ "$out" == *"(ebackup-terminated)" ]] || fail "$name: not terminated: $out"
    retries 1 1
  else
    run_job "$LAB_WORK/$name-1.json"
  fi
  [ "$rc" -eq 1 ] || fail "$name: exit $rc: $out"
  for f in "$name" "${name}_1"; do
    [ ! -e "$export_dir/$name/$f.partial" ] || fail "$name: saved disk $f carries the mark"
  done
  [ "$(saved_files)" = "$files" ] || fail "$name: the saved disks' files changed"
  [ "$(complete_id 0) $(complete_id 1)" = "$good_ids" ] ||
    fail "$name: complete change ids $(complete_id 0) $(complete_id 1), not $good_ids"

  restore_machine
  [ "$rc" -eq 0 ] || fail "$name: restore: exit $rc: $out"
  snap=$good_snap
  lab_compare "$(snap_desc "$name")" "$LAB_WORK/ds/ds1/$name/$name.vmdk" ||
    fail "$name: restored disk 2000 differs from the last good copy"
  echo "$name: ok"
done
echo "backup that ends before its first change: ok"
