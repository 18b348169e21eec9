#!/usr/bin/env bash
# Also labels: restore storage
# Time limit: 2400
# An incremental builds on the saved copy at the place the job saves a disk now
# only when that copy's own record, its per-disk file, names the change id the
# incremental starts from: the copy there may be an older one, whole too, that
# the backup metadata file does not speak of. Each row is a machine r<row> with
# a 4 MiB disk 2000 on ds1 (and for "back"/"kept" a second one, 2001, on ds2),
# data at 0 and at 2 MiB on each, saved on nfs1.lab:/backup by a good base
# backup; each change before a backup writes new data to an area not written
# before in the row. Then:
#   back EXPORT CHANGE  two backups save ds2 on EXPORT (disk 2001 changed before
#                       each), then one saves it on nfs1.lab:/backup again, where
#                       its copy from the base backup still lies, whole (disk
#                       2001 changed before it when CHANGE is "changed"): that
#                       copy gets a base copy with a warning naming the change
#                       id it holds, the ds1 disk stays an incremental, every
#                       copy is exact and a restore of the machine is exact
#   kept EXPORT -       three backups save ds2 on EXPORT: the first makes a base
#                       copy there, the next two are incrementals from the
#                       backup before, each copy exact
#   still - -           change, backup, a backup that finds the disk unchanged,
#                       change, backup: each backup is an incremental from the
#                       one before; the unchanged run rewrites the per-disk
#                       file as its own record (its snapshot's change id, made
#                       from the one before, nothing copied) and keeps the rest
#   record WHAT -       the per-disk file is removed ("gone") or names another
#                       change id ("other"); the next backup of a change makes
#                       an exact base copy, with a warning why
#   mark - -            an incremental copy fails part way (a read of its
#                       snapshot fails), leaving the mark of a copy from the
#                       recorded change id; the next backup is an incremental
#                       from that change id, exact, and the restore is exact
#   lost - -            change, backup, a backup that finds the disk unchanged
#                       whose job ends before its records are stored (the
#                       metadata file from before it is put back), the same
#                       backup again, change, backup: the retry rewrites the
#                       per-disk file without an error and every backup stays
#                       an incremental from the one before, exact
#   mix - -             a chain left by a version that never rewrote the
#                       per-disk file of an unchanged disk (the file from before
#                       an unchanged run is put back after it): the next backup
#                       of a change makes one base copy, with a warning, and the
#                       one after it is an incremental again, both exact
# ROWS="1 4" runs only the rows named.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # row  kind    what               change
  "1     back    nfs2.lab:/backup   changed"
  "2     back    nfs1.lab:/backup2  -"
  "3     kept    nfs2.lab:/backup   -"
  "4     still   -                  -"
  "5     record  gone               -"
  "6     record  other              -"
  "7     mark    -                  -"
  "8     mix     -                  -"
  "9     lost    -                  -"
)

lab_with_faults
no_faults() { echo '{"rules": []}' >"$LAB_WORK/faults.json"; }
no_faults
# The areas every disk holds data in.
data=(0:256K 2M:256K)
# Free areas of a disk, one for each change of a row (never the same twice, so
# that a copy that misses a change differs from the snapshot).
free=(1M:64K 1280K:64K 1536K:64K 3M:64K 3328K:64K 3584K:64K)

# export_folder HOST:/SHARE: the lab's folder of that export.
export_folder() { echo "$FERROW_LAB_EXPORTS/${1%%:*}${1#*:}"; }
# new_machine [ds2]: the machine vm-r$r (named r$r) with disk 2000 on ds1 (and
# 2001 on ds2, "[ds2] r$r/r${r}_1.vmdk"), data on each, saved by a good base
# backup; sets vm, name, the files of disk 2000's saved copy desc, json and mark,
# and snap with its change ids (new_snap).
new_machine() {
  vm=vm-r$r name=r$r
  desc="$export_dir/$name/$name.vmdk" json="$export_dir/$name/$name.json" mark="$export_dir/$name/$name.partial"
  keys=(2000) changes=0
  local opts=() key
  if [ "${1:-}" = ds2 ]; then
    keys+=(2001)
    opts=(--disk 4M --disk-path "[ds1] $name/$name.vmdk" --disk-path "[ds2] $name/${name}_1.vmdk")
  fi
  labctl create-vm --vm "$vm" --name "$name" --disk 4M "${opts[@]}" >/dev/null
  for key in "${keys[@]}"; do
    labctl write --vm "$vm" --disk "$key" "${data[@]/#/--area=}" --seed $((r * 10 + key - 2000)) >/dev/null
  done
  backup base
  base_copy "disk 2000's base copy" "$json"
}
# new_snap: a snapshot of the machine; sets snap and id0 (id1): the change id of
# disk 2000 (2001) in it.
new_snap() {
  # (A change id holds spaces.)
  IFS=$'\t' read -r snap id0 id1 < <(labctl snapshot --vm "$vm" |
    lab_json '"\t".join([d["snapshotId"]] + [x["changeId"] for x in d["disks"]])')
}
# change KEY...: each disk KEY gets new data in the next free area ("-": none).
change() {
  local key
  for key in "$@"; do
    [ "$key" != - ] || continue
    labctl write --vm "$vm" --disk "$key" --area "${free[changes]}" --seed $((r * 100 + changes)) >/dev/null
    changes=$((changes + 1))
  done
}
# backup WHAT [demo-jobspec.py options]: a new snapshot and a backup of it that
# exits 0; sets last0 and last1 to the change ids of the snapshot before.
backup() {
  local what=$1
  shift
  last0=${id0:-} last1=${id1:-}
  new_snap
  machine_job backup "$snap" --prev-change-id stale "$@"
  [ "$rc" -eq 0 ] || fail "row $r: $what backup: exit $rc: $out"
}
# The snapshot's descriptor of the machine's disk FILE (default $name) on datastore DS (default ds1).
snap_desc() { echo "$LAB_WORK/ds/${2:-ds1}/$name/${1:-$name}-$snap.vmdk"; }
# exact WHAT SAVED [SNAPSHOT-DESCRIPTOR]: the saved disk SAVED holds the snapshot's data.
exact() {
  local why
  why=$(lab_compare "${3:-$(snap_desc)}" "$2" 2>&1) || fail "row $r: $1 does not hold the snapshot's data: $why"
}
# key_of JSON KEY: the value of KEY in the per-disk file JSON.
key_of() { lab_json "d['$2']" <"$1"; }
# incremental_from WHAT JSON ID: the copy described by JSON was an incremental from ID.
incremental_from() {
  [ "$(key_of "$2" prevChangeId)" = "$3" ] || fail "row $r: $1 was no incremental from $3: $(cat "$2")"
  [ "$(key_of "$2" changeId)" = "$4" ] || fail "row $r: $1 does not record change id $4: $(cat "$2")"
}
base_copy() { [ "$(key_of "$2" prevChangeId)" = "*" ] || fail "row $r: $1 was no base copy: $(cat "$2")"; }
# warned DISK WHY: the job's log warns that the saved copy of DISK gets a base
# copy because it WHY (the text between the disk and "; do base backup.", a pattern).
warned() {
  local line why
  line=$(grep -F "[W] The saved copy of disk ($1) " "$log") || fail "row $r: no warning about the saved copy of $1"
  why=${line#*"[W] The saved copy of disk ($1) "}
  # shellcheck disable=SC2053
  [[ "$why" == *"; do base backup." && "${why%"; do base backup."}" == $2 ]] ||
    fail "row $r: the warning about $1 does not say it $2: $line"
}
# quiet DISK: the job's log has no warning about the saved copy of DISK.
quiet() {
  if grep -F "[W] The saved copy of disk ($1) " "$log"; then fail "row $r: a warning about the saved copy of $1"; fi
}
# restores_exact: each disk of the machine, overwritten where its copy holds
# data, is restored to the snapshot $snap, exactly.
restores_exact() {
  local key file ds
  for key in "${keys[@]}"; do
    labctl write --vm "$vm" --disk "$key" "${data[@]/#/--area=}" --seed 99 >/dev/null
  done
  machine_job restore "$snap"
  [ "$rc" -eq 0 ] || fail "row $r: restore: exit $rc: $out"
  for key in "${keys[@]}"; do
    if [ "$key" = 2000 ]; then file=$name ds=ds1; else file=${name}_1 ds=ds2; fi
    lab_compare "$(snap_desc "$file" "$ds")" "$LAB_WORK/ds/$ds/$name/$file.vmdk" >/dev/null ||
      fail "row $r: the restored disk $key differs from its snapshot"
  done
}

row_back() {
  local other=$1 first1 away1
  away1=$(export_folder "$other")/$name/${name}_1
  mkdir -p "$(export_folder "$other")"
  first1=$id1
  change 2000 2001
  backup "first $other" --ds-share "ds2=$other"
  change 2000 2001
  backup "second $other" --ds-share "ds2=$other"
  exact "disk 2001's copy on $other" "$away1.vmdk" "$(snap_desc "${name}_1" ds2)"
  incremental_from "disk 2001's copy on $other" "$away1.json" "$last1" "$id1"
  # Back on nfs1.lab:/backup, where disk 2001's copy from the base backup lies.
  change 2000
  [ "$2" = - ] || change 2001
  backup "the third"
  exact "disk 2001's copy on nfs1.lab:/backup" "$export_dir/$name/${name}_1.vmdk" "$(snap_desc "${name}_1" ds2)"
  base_copy "disk 2001's copy on nfs1.lab:/backup" "$export_dir/$name/${name}_1.json"
  warned "[ds2] $name/${name}_1.vmdk" "holds change id ($first1), not ($last1)"
  exact "disk 2000's copy" "$desc"
  incremental_from "disk 2000's copy" "$json" "$last0" "$id0"
  quiet "[ds1] $name/$name.vmdk"
  restores_exact
}

row_kept() {
  local other=$1 away1 n
  away1=$(export_folder "$other")/$name/${name}_1
  mkdir -p "$(export_folder "$other")"
  for n in 1 2 3; do
    change 2000 2001
    backup "$other #$n" --ds-share "ds2=$other"
    exact "disk 2001's copy on $other" "$away1.vmdk" "$(snap_desc "${name}_1" ds2)"
    if [ "$n" = 1 ]; then
      base_copy "disk 2001's first copy on $other" "$away1.json"
    else
      incremental_from "disk 2001's copy on $other #$n" "$away1.json" "$last1" "$id1"
      quiet "[ds2] $name/${name}_1.vmdk"
    fi
  done
}

row_still() {
  change 2000
  backup "the first incremental"
  incremental_from "the first incremental copy" "$json" "$last0" "$id0"
  cp "$json" "$LAB_WORK/$name-before.json"
  backup "the unchanged"
  grep -qF "has not been changed - incremental." "$log" || fail "row $r: the disk was not found unchanged"
  grep -qF "Effective prevChangeId is ($last0) for disk ([ds1] $name/$name.vmdk)." "$log" ||
    fail "row $r: the unchanged run did not start from $last0"
  quiet "[ds1] $name/$name.vmdk"
  exact "the unchanged copy" "$desc"
  $LAB_PY - "$LAB_WORK/$name-before.json" "$json" "$id0" "$last0" <<'EOF' || fail "row $r: the unchanged run's per-disk file: $(cat "$json")"
import json, sys
before, after = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
if after.get("changeId") != sys.argv[3]:
    sys.exit("it names change id %r, not the unchanged run's %r" % (after.get("changeId"), sys.argv[3]))
# This run's record: nothing copied since the change id it started from; the
# areas in use, which a restore writes back, stay as they were.
before.update(changeId=sys.argv[3], prevChangeId=sys.argv[4], changedAreas=[], changedBytes=0)
keys = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
if keys:
    sys.exit("more differs from the file before the run than its record of this run: %s" % ", ".join(keys))
EOF
  change 2000
  backup "the incremental after the unchanged one"
  exact "the saved disk" "$desc"
  incremental_from "the copy after the unchanged run" "$json" "$last0" "$id0"
  quiet "[ds1] $name/$name.vmdk"
}

row_record() {
  local other=${id0%/*}/0
  case $1 in
    gone) rm "$json" ;;
    other)
      $LAB_PY - "$json" "$other" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
d["changeId"] = sys.argv[2]
json.dump(d, open(sys.argv[1], "w"), indent=2)
EOF
      ;;
  esac
  change 2000
  backup "the next"
  exact "the saved disk" "$desc"
  base_copy "the copy" "$json"
  [ "$(key_of "$json" changeId)" = "$id0" ] || fail "row $r: the copy does not record change id $id0: $(cat "$json")"
  case $1 in
    gone) warned "[ds1] $name/$name.vmdk" "has no readable record of the change id it holds (*)" ;;
    other) warned "[ds1] $name/$name.vmdk" "holds change id ($other), not ($last0)" ;;
  esac
}

row_mark() {
  local recorded=$id0
  # Four transfer blocks to copy; the third read of the snapshot fails, after the
  # first blocks are on the storage.
  labctl write --vm "$vm" --area 0:512K --seed $((r * 100 + 50)) >/dev/null
  new_snap
  echo "{\"rules\": [{\"op\": \"read\", \"path\": \"/$name-$snap.vmdk\", \"nth\": 3, \"times\": -1, \"error\": 7}]}" \
    >"$LAB_WORK/faults.json"
  machine_job backup "$snap" --prev-change-id stale
  no_faults
  [ "$rc" -ne 0 ] || fail "row $r: a backup whose snapshot reads failed exited 0"
  grep -qx "changeId=$recorded" "$mark" 2>/dev/null ||
    fail "row $r: no mark of a copy from $recorded: $(cat "$mark" 2>&1)"
  [ "$(key_of "$json" changeId)" = "$recorded" ] || [ "$(key_of "$json" prevChangeId)" = "$recorded" ] ||
    fail "row $r: the failed copy's per-disk file names $recorded nowhere: $(cat "$json")"
  machine_job backup "$snap" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: the backup after the failed one: exit $rc: $out"
  exact "the saved disk" "$desc"
  incremental_from "the copy after the failed one" "$json" "$recorded" "$id0"
  quiet "[ds1] $name/$name.vmdk"
  [ ! -e "$mark" ] || fail "row $r: the mark is still there: $(cat "$mark")"
  restores_exact
}

row_mix() {
  change 2000
  backup "the first incremental"
  cp "$json" "$LAB_WORK/$name-before.json"
  local held=$id0
  backup "the unchanged"
  grep -qF "has not been changed - incremental." "$log" || fail "row $r: the disk was not found unchanged"
  # As the earlier version left it.
  cp "$LAB_WORK/$name-before.json" "$json"
  change 2000
  backup "the first after the put-back file"
  exact "the saved disk" "$desc"
  base_copy "the copy" "$json"
  warned "[ds1] $name/$name.vmdk" "holds change id ($held), not ($last0)"
  change 2000
  backup "the next"
  exact "the saved disk" "$desc"
  incremental_from "the copy after the base one" "$json" "$last0" "$id0"
  quiet "[ds1] $name/$name.vmdk"
}

row_lost() {
  local meta="$export_dir/$name/backupMetadata.json" from
  change 2000
  backup "the first incremental"
  from=$id0
  cp "$meta" "$LAB_WORK/$name-meta.json"
  backup "the unchanged"
  grep -qF "has not been changed - incremental." "$log" || fail "row $r: the disk was not found unchanged"
  # Its job ended before its records were stored (killed, or the store failed).
  cp "$LAB_WORK/$name-meta.json" "$meta"
  backup "the retried unchanged"
  grep -qF "Effective prevChangeId is ($from) for disk ([ds1] $name/$name.vmdk)." "$log" ||
    fail "row $r: the retry did not start from $from"
  grep -qF "has not been changed - incremental." "$log" || fail "row $r: the retry did not find the disk unchanged"
  if grep -F "Could not record change id" "$log"; then fail "row $r: the retry's per-disk file was not rewritten"; fi
  incremental_from "the retried unchanged copy" "$json" "$from" "$id0"
  quiet "[ds1] $name/$name.vmdk"
  change 2000
  backup "the next"
  exact "the saved disk" "$desc"
  incremental_from "the copy after the retry" "$json" "$last0" "$id0"
  quiet "[ds1] $name/$name.vmdk"
}

for row in "${rows[@]}"; do
  read -r r kind what change <<<"$row"
  [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" $r "* ]] || continue
  id0='' id1=''
  if [ "$kind" = back ] || [ "$kind" = kept ]; then new_machine ds2; else new_machine; fi
  "row_$kind" "$what" "$change"
  echo "row $r ($kind $what, change $change): ok"
done
echo "copy records: ok"
