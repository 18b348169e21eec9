#!/usr/bin/env bash
# Also labels: restore storage
# Time limit: 4500
# A saved copy is built on, and restored from, only when it is there and whole:
# its descriptor is there, the flat file it names is there and reaches the end of
# its extent, and it is in the form this program writes (one extent, the flat
# file beside it, at offset 0). Each row is a machine c<row> with a 4 MiB disk
# with data at 0 and at 2 MiB, saved by a good base backup; then:
#   gone FILES     FILES of the copy are removed (desc, flat, json: its per-disk
#                  file); the disk's area CHANGE changes ("-": none); the next
#                  backup makes a base copy with a warning naming a removed
#                  file, exits 0 with the copy exact, and the restore is exact
#   export -       the machine has a second disk on ds2, saved on the same export
#                  at first; the next job saves ds2 on nfs2.lab:/backup, where no
#                  copy is: that disk gets a base copy there (CHANGE on it, or
#                  none), while the ds1 disk (always changed) stays an
#                  incremental one from the change id the metadata recorded
#   cut CUT        an incremental copy of CHANGE, held at its first write, finds
#                  its flat file cut to CUT meanwhile: the job fails with
#                  "ebackup-incomplete-copy", the copy is not recorded complete,
#                  its mark names "*", a restore refuses it, and the next backup
#                  makes an exact base copy that restores exactly
#   offset SECTORS the copy is rewritten by hand to a whole copy whose extent
#                  starts SECTORS into its flat file: the incremental of CHANGE
#                  makes a base copy in this program's form instead, with a
#                  warning, and it restores exactly
#   vanish FILE    the machine has a second, unchanged disk; while the job opens
#                  the first (changed) disk, FILE of the second's copy is removed:
#                  nothing is written to that copy, but it is not recorded
#                  complete: the job fails with "ebackup-incomplete-copy" naming
#                  the file, the metadata file no longer records the disk
#                  complete, a restore refuses, and the next backup makes an
#                  exact base copy
#   guard -        an incremental over a whole copy stays one: it builds on the
#                  change id the metadata recorded, with no warning
#   restore FILES  FILES of the copy are removed and a restore runs: it exits 1
#                  with "ebackup-incomplete-copy" naming a removed file and
#                  writes nothing to the disk
# ROWS="1 9" runs only the rows named.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # row  kind     what            change
  "1     gone     flat            3M:64K"
  "2     gone     flat            -"
  "3     gone     desc            3M:64K"
  "4     gone     desc            -"
  "5     gone     desc,flat,json  3M:64K"
  "6     gone     desc,flat,json  -"
  "7     export   -               3M:64K"
  "8     export   -               -"
  "9     cut      1M              3M:1M"
  "10    cut      1M              3M:64K"
  "11    offset   2048            3M:64K"
  "12    guard    -               3M:64K"
  "15    vanish   flat            -"
  "13    restore  flat            -"
  "14    restore  desc            -"
)

lab_with_faults
# While this file exists, a held job's write waits.
hold="$LAB_WORK/hold"
# The clean-up runs without errexit, so that it runs whole after a failure and
# exits with the scenario's status; a held job is let go first.
trap 'rc=$?; rm -f "$hold"; set +e; (exit $rc); cleanup' EXIT
no_faults() { echo '{"rules": []}' >"$LAB_WORK/faults.json"; }
no_faults
export2=$FERROW_LAB_EXPORTS/nfs2.lab/backup
mkdir -p "$export2"
# A file of a saved disk as the job names it, below its mount folder.
mounted() { echo "/helvorkelpra/*/$name/$1"; }
# The areas every disk holds data in.
data=(0:256K 2M:256K)

# new_machine [ds2]: the machine vm-c$r (named c$r) with a disk on ds1 (and one
# on ds2, "[ds2] c$r/c${r}_1.vmdk"), data on each, saved by a good base backup of
# its snapshot; sets vm, name, the saved copy's files desc, flat, json and mark
# (of the ds1 disk), the machine's disk, and snap.
new_machine() {
  vm=vm-c$r name=c$r
  desc="$export_dir/$name/$name.vmdk" flat="$export_dir/$name/$name-flat.vmdk"
  json="$export_dir/$name/$name.json" mark="$export_dir/$name/$name.partial"
  disk="$LAB_WORK/ds/ds1/$name/$name-flat.vmdk"
  local keys=(2000) opts=() key
  if [ "${1:-}" = ds2 ]; then
    keys+=(2001)
    opts=(--disk 4M --disk-path "[ds1] $name/$name.vmdk" --disk-path "[ds2] $name/${name}_1.vmdk")
  fi
  labctl create-vm --vm "$vm" --name "$name" --disk 4M "${opts[@]}" >/dev/null
  for key in "${keys[@]}"; do
    labctl write --vm "$vm" --disk "$key" "${data[@]/#/--area=}" --seed $((r * 10 + key - 2000)) >/dev/null
  done
  new_snap
  machine_job backup "$snap"
  [ "$rc" -eq 0 ] || fail "row $r: base backup: exit $rc: $out"
}
# new_snap: a snapshot of the machine; sets snap and snap_id (its first disk's change id).
new_snap() {
  read -r snap snap_id < <(labctl snapshot --vm "$vm" | lab_json '"%s %s" % (d["snapshotId"], d["disks"][0]["changeId"])')
}
# change AREA [KEY]: the machine's disk KEY (default 2000) changes in AREA ("-": no change).
change() {
  [ "$1" = - ] || labctl write --vm "$vm" --disk "${2:-2000}" --area "$1" --seed $((r * 10 + 5)) >/dev/null
}
# The snapshot's descriptor of the machine's disk FILE (default $name) on datastore DS (default ds1).
snap_desc() { echo "$LAB_WORK/ds/${2:-ds1}/$name/${1:-$name}-$snap.vmdk"; }
# exact WHAT SAVED [SNAPSHOT-DESCRIPTOR]: the saved disk SAVED holds the snapshot's data.
exact() {
  local why
  why=$(lab_compare "${3:-$(snap_desc)}" "$2" 2>&1) || fail "row $r: $1 does not hold the snapshot's data: $why"
}
# prev_of JSON: the change id that the copy described by the per-disk file JSON built on.
prev_of() { lab_json 'd["prevChangeId"]' <"$1"; }
base_copy() { [ "$(prev_of "$2")" = "*" ] || fail "row $r: $1 was no base copy: $(cat "$2")"; }
# warned DISK FILE...: the job's log warns that the saved copy of DISK is not
# whole, naming one of the FILEs (patterns).
warned() {
  local line file
  line=$(grep -F "[W] The saved copy of disk ($1) is not whole: " "$log") ||
    fail "row $r: no warning that the saved copy of $1 is not whole"
  shift
  for file in "$@"; do
    # shellcheck disable=SC2053
    [[ "${line#*is not whole: }" == *$file* ]] && return 0
  done
  fail "row $r: the warning names none of $*: $line"
}
# restore_refused FILE...: a restore of the overwritten machine exits 1 with
# "ebackup-incomplete-copy", naming each FILE (a pattern), and writes nothing.
restore_refused() {
  local before file
  labctl write --vm "$vm" "${data[@]/#/--area=}" --seed 99 >/dev/null
  before=$(md5sum <"$disk")
  machine_job restore "$snap"
  [ "$rc" -eq 1 ] || fail "row $r: restore: exit $rc: $out"
  [[ "$out" == *ebackup-incomplete-copy* ]] || fail "row $r: the restore was not refused as incomplete: $out"
  for file in "$@"; do
    # shellcheck disable=SC2053
    [[ "$out" == *$file* ]] || fail "row $r: the refusal names no $file: $out"
  done
  [ "$(md5sum <"$disk")" = "$before" ] || fail "row $r: the refused restore wrote to the disk"
}
# data_sum DESCRIPTOR: the checksum of the disk's data, read from its flat file at its extent's offset.
data_sum() {
  $LAB_PY - "$1" <<'EOF'
import hashlib, os, re, sys
desc = sys.argv[1]
m = re.search(r'^(?:RW|RDONLY) (\d+) (?:VMFS|FLAT) "([^"]+)"(?: (\d+))?\s*$', open(desc).read(), re.M)
if not m:
    sys.exit("no extent line in %s" % desc)
size, offset = int(m.group(1)) * 512, int(m.group(3) or 0) * 512
with open(os.path.join(os.path.dirname(desc), m.group(2)), "rb") as f:
    f.seek(offset)
    print(hashlib.md5(f.read(size).ljust(size, b"\0")).hexdigest())
EOF
}

row_gone() {
  local files=() f
  for f in ${1//,/ }; do
    case $f in
      desc) rm "$desc"; files+=("$(mounted "$name.vmdk")") ;;
      flat) rm "$flat"; files+=("$(mounted "$name-flat.vmdk")") ;;
      json) rm "$json" ;;
    esac
  done
  change "$2"
  new_snap
  machine_job backup "$snap" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: backup: exit $rc: $out"
  exact "the saved disk" "$desc"
  base_copy "the copy" "$json"
  warned "[ds1] $name/$name.vmdk" "${files[@]}"
  restores_snapshot "row $r" "$snap" "${data[@]}"
}

row_export() {
  local prev
  change 3M:64K
  change "$2" 2001
  new_snap
  prev=$(complete_id 0)
  machine_job backup "$snap" --prev-change-id stale --ds-share ds2=nfs2.lab:/backup
  [ "$rc" -eq 0 ] || fail "row $r: backup: exit $rc: $out"
  exact "the ds2 disk's copy on nfs2.lab" "$export2/$name/${name}_1.vmdk" "$(snap_desc "${name}_1" ds2)"
  base_copy "the ds2 disk's copy on nfs2.lab" "$export2/$name/${name}_1.json"
  grep -F "The saved copy of disk ([ds2] $name/${name}_1.vmdk)" "$log" | grep -qF "do base backup" ||
    fail "row $r: no warning that the ds2 disk gets a base copy"
  exact "the ds1 disk's copy" "$desc"
  [ "$(prev_of "$json")" = "$prev" ] || fail "row $r: the ds1 disk's copy was not made from $prev: $(cat "$json")"
}

row_cut() {
  : >"$hold"
  echo "{\"rules\": [{\"op\": \"write\", \"path\": \"/$name.vmdk\", \"holdWhile\": \"$hold\"," \
    "\"log\": \"info\", \"text\": \"lab: write held\"}]}" >"$LAB_WORK/faults.json"
  change "$2"
  new_snap
  start_job "$vm" "$name" "$snap" --prev-change-id stale --concurrent 1
  await "the held write of $name" held_call write
  # The job read its rules at its connects.
  no_faults
  truncate -s "$1" "$flat"
  rm "$hold"
  job_exit
  out=$(cat "$LAB_WORK/job.out")
  [ "$rc" -ne 0 ] || fail "row $r: a copy cut while written exited 0"
  [[ "$out" == *ebackup-incomplete-copy* ]] || fail "row $r: not failed as an incomplete copy: $out"
  [ "$(complete_id 0)" != "$snap_id" ] || fail "row $r: the cut copy is recorded complete at $snap_id"
  grep -qx 'changeId=\*' "$mark" 2>/dev/null || fail "row $r: the mark names no \"*\": $(cat "$mark" 2>&1)"
  restore_refused
  machine_job backup "$snap" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: backup after the cut: exit $rc: $out"
  exact "the saved disk" "$desc"
  base_copy "the copy after the cut" "$json"
  restores_snapshot "row $r" "$snap" "${data[@]}" "$2"
}
# held_call OP: whether the started job waits at its held OP (a write, an open).
held_call() {
  kill -0 "$job_pid" 2>/dev/null || fail "row $r: the held job ended: $(cat "$LAB_WORK/job.out")"
  grep -q "<VDDK> lab: $1 held\$" "$log" 2>/dev/null
}

row_offset() {
  local sectors=$1 want
  # The same data, SECTORS into a flat file that starts with filler.
  { head -c $((sectors * 512)) /dev/zero | tr '\0' '\377'; cat "$flat"; } >"$flat.new"
  mv "$flat.new" "$flat"
  sed -i -E "s/^(RW 8192 VMFS \"$name-flat.vmdk\")( 0)?\$/\1 $sectors/" "$desc"
  grep -qx "RW 8192 VMFS \"$name-flat.vmdk\" $sectors" "$desc" || fail "row $r: no extent line to move: $(cat "$desc")"
  [ "$(data_sum "$desc")" = "$(data_sum "$(snap_desc)")" ] || fail "row $r: the copy at an offset is not the old copy"
  change "$2"
  new_snap
  machine_job backup "$snap" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: backup: exit $rc: $out"
  want=$(data_sum "$(snap_desc)")
  [ "$(data_sum "$desc")" = "$want" ] || fail "row $r: exit 0 with a copy that is not the snapshot's data: $(grep -a '^RW' "$desc")"
  grep -qx "RW 8192 VMFS \"$name-flat.vmdk\" 0" "$desc" || fail "row $r: the copy is not in this program's form: $(cat "$desc")"
  base_copy "the copy" "$json"
  grep -qF "[W] The saved copy of disk ([ds1] $name/$name.vmdk) is not in the form this program builds on: " "$log" ||
    fail "row $r: no warning that the copy is in another form"
  restores_snapshot "row $r" "$snap" "${data[@]}" "$2"
}

row_vanish() {
  local desc1="$export_dir/$name/${name}_1.vmdk" json1="$export_dir/$name/${name}_1.json"
  change 3M:64K
  new_snap
  # The first disk's snapshot, opened before the second disk is dispatched.
  : >"$hold"
  echo "{\"rules\": [{\"op\": \"open\", \"path\": \"/$name-$snap.vmdk\", \"holdWhile\": \"$hold\"," \
    "\"log\": \"info\", \"text\": \"lab: open held\"}]}" >"$LAB_WORK/faults.json"
  start_job "$vm" "$name" "$snap" --prev-change-id stale
  await "the held open of $name" held_call open
  no_faults
  rm "$export_dir/$name/${name}_1-flat.vmdk"
  rm "$hold"
  job_exit
  out=$(cat "$LAB_WORK/job.out")
  [ "$rc" -eq 1 ] || fail "row $r: exit $rc with a copy that is not there: $out"
  [[ "$out" == *ebackup-incomplete-copy* && "$out" == *"${name}_1-flat.vmdk"* ]] ||
    fail "row $r: not failed as an incomplete copy naming the flat file: $out"
  [ -z "$(complete_id 1)" ] || fail "row $r: the disk is still recorded complete at $(complete_id 1)"
  restore_refused
  machine_job backup "$snap" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: backup after the removal: exit $rc: $out"
  exact "the second disk's copy" "$desc1" "$(snap_desc "${name}_1" ds2)"
  base_copy "the second disk's copy" "$json1"
  restores_snapshot "row $r" "$snap" "${data[@]}"
}

row_guard() {
  local prev
  prev=$(complete_id 0)
  [ -n "$prev" ] || fail "row $r: the base copy is not recorded complete"
  change "$2"
  new_snap
  machine_job backup "$snap" --prev-change-id stale
  [ "$rc" -eq 0 ] || fail "row $r: backup: exit $rc: $out"
  exact "the saved disk" "$desc"
  [ "$(prev_of "$json")" = "$prev" ] || fail "row $r: the copy was not made from $prev: $(cat "$json")"
  if grep -qF "is not whole" "$log"; then fail "row $r: a whole copy was warned of: $(grep -F "is not whole" "$log")"; fi
  restores_snapshot "row $r" "$snap" "${data[@]}" "$2"
}

row_restore() {
  case $1 in
    desc) rm "$desc"; restore_refused "$(mounted "$name.vmdk")" ;;
    flat) rm "$flat"; restore_refused "$(mounted "$name-flat.vmdk")" ;;
  esac
}

for row in "${rows[@]}"; do
  read -r r kind what change <<<"$row"
  [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" $r "* ]] || continue
  if [ "$kind" = export ] || [ "$kind" = vanish ]; then new_machine ds2; else new_machine; fi
  "row_$kind" "$what" "$change"
  echo "row $r ($kind $what, change $change): ok"
done
echo "whole copies: ok"
