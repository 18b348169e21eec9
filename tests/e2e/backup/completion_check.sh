#!/usr/bin/env bash
# Also labels: storage
# Time limit: 2100
# A copy counts as complete only over the files it opened and under its own mark:
# when, while it copies, the saved flat file is replaced by another file ("flat":
# an empty one moved over it, as a job that holds no lock might) or the mark
# "<name>.partial" is rewritten by another job ("mark": one that makes the copy
# anew), the job fails with "ebackup-incomplete-copy", records no new complete
# copy of the disk and leaves the other's mark byte for byte. Nothing builds on
# such a copy: the next backup, though asked for an incremental copy, makes it
# anew and gives the snapshot exactly. Each row is a machine (disk 2000 of 4 MiB,
# disk 2001 of 1 MiB) with a good copy whose next copy ("base", or "incr" from the
# last good change id) is held at its second read of disk 2000 while the other
# acts.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/overlap.bash" "$@"

rows=(
  # machine  copy  what the other does
  "flatbase  base  flat"
  "flatincr  incr  flat"
  "markbase  base  mark"
  "markincr  incr  mark"
)
other_mark="$LAB_WORK/other.partial"
printf 'This saved disk is being changed by a backup that has not completed; it must not be restored from.\nchangeId=*\njob=another\n' \
  >"$other_mark"

vmno=0
for row in "${rows[@]}"; do
  read -r name kind deed <<<"$row"
  vmno=$((vmno + 1))
  new_machine "vm-$vmno" "$name" $((vmno * 10))
  labctl write --vm "$vm" --disk 2000 --area 0:256K --area 3M:128K --seed $((vmno * 10 + 2)) >/dev/null
  new_snap
  hold_job "$kind"
  mark="$export_dir/$folder/$name.partial"
  flat="$export_dir/$folder/$name-flat.vmdk"
  [ -f "$mark" ] || fail "$name: the held copy left no mark"
  # Both are replaced as a whole, through a new file moved into place.
  case $deed in
    flat)
      inode=$(stat -c %i "$flat")
      truncate -s "$(stat -c %s "$flat")" "$flat.other" && mv "$flat.other" "$flat"
      [ "$(stat -c %i "$flat")" != "$inode" ] || fail "$name: the flat file was not replaced"
      want="The saved disk (/helvorkelpra/*/$folder/$name.vmdk) is no longer made of the files this job opened and wrote"
      ;;
    mark)
      cp "$other_mark" "$mark.other" && mv "$mark.other" "$mark"
      want="The saved disk (/helvorkelpra/*/$folder/$name.vmdk) no longer carries this job's mark: another job is changing it"
      ;;
  esac
  release_job
  [ "$rc" -eq 1 ] || fail "$name: exit $rc: $out"
  # shellcheck disable=SC2053
  [[ "$out" == *$want"; the copy is not recorded complete. (ebackup-incomplete-copy)"* ]] ||
    fail "$name: not failed as incomplete: $out"
  # The copy is not recorded complete; a base copy dropped the disk's record
  # before it began.
  recorded=$(complete_id 0)
  [ "$recorded" != "$snap_id" ] || fail "$name: the copy was recorded complete"
  [ "$kind" != base ] || [ -z "$recorded" ] || fail "$name: disk 2000 recorded complete at $recorded"
  [ -f "$mark" ] || fail "$name: the mark was removed"
  if [ "$deed" = mark ] && ! cmp -s "$mark" "$other_mark"; then fail "$name: the other's mark changed: $(cat "$mark")"; fi
  # The next backup, asked for an incremental copy.
  job_spec "$LAB_WORK/next.json" incr
  run_job "$LAB_WORK/next.json"
  [ "$rc" -eq 0 ] || fail "$name: next copy: exit $rc: $out"
  grep -qF "Effective prevChangeId is (*) for disk ([ds1] $folder/$name.vmdk)." "$log" || fail "$name: next copy not made anew"
  disks_hold "$name: next copy" saved
  echo "$name: ok"
done
nothing_left
echo "completion check: ok"
