#!/usr/bin/env bash
# Also labels: restore storage
# Time limit: 2700
# No saved file of one disk is ever another disk's. Two datastores on one export:
# machine x has the disk "[ds1] fR/a.vmdk", whose flat file is saved as
# fR/a-flat.vmdk; machine y has the disk "[ds2] fR/a-flat.vmdk", whose descriptor
# is saved at that same path. Each row backs up its first machine, then (after
# that job ended, or while it is held part way through its copy) the second:
#   after   the second fails with "ebackup-destination-location" naming the file
#           and the saved disk that uses it
#   during  the second fails at once with "ebackup-in-use" (the crossed file's
#           lock); once the first ended it fails as after
# Either way the second opens no disk and changes no file of the export (lock
# files aside), and the first one's copy is exact; its restore gives its
# snapshot back. Then its flat file is cut short: a restore from it fails with
# "ebackup-incomplete-copy" and writes nothing.
# Last, one machine whose two disks lie at one relative path of one export
# given in two spellings ("/backup" and "/backup/"): the job is refused as two of
# its own disks that would be saved to one file, and changes nothing.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

rows=(
  # row  first  second  when
  "1     x      y       after"
  "2     y      x       after"
  "3     x      y       during"
  "4     y      x       during"
)

lab_with_faults
# While this file exists, a held job's read waits.
hold="$LAB_WORK/hold"
trap 'rc=$?; rm -f "$hold"; set +e; (exit $rc); cleanup' EXIT
no_faults() { echo '{"rules": []}' >"$LAB_WORK/faults.json"; }
no_faults
mounted="/helvorkelpra/helvorkelpra__backup_nfs1.lab_"

# Every file of the export but the lock files: names, inodes and contents.
storage() {
  (cd "$export_dir" && find . -type f ! -name '.*.lock' -printf '%p %i\n' | sort &&
    find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 -r md5sum)
}

# machine M ROW: sets vm, name, ds and rel (the disk's path on its datastore) of
# machine M (x or y) of row ROW, and desc, flat (its saved files on the export)
# and snap_desc (its snapshot's descriptor, once snap is set).
machine() {
  vm="vm-$1$2" name="$1$2"
  if [ "$1" = x ]; then ds=ds1 rel="f$2/a.vmdk"; else ds=ds2 rel="f$2/a-flat.vmdk"; fi
  desc="$export_dir/$rel" flat="$export_dir/${rel%.vmdk}-flat.vmdk"
  snap=${snaps[$vm]:-}
  snap_desc="$LAB_WORK/ds/$ds/${rel%.vmdk}-$snap.vmdk"
}
# The data of the machine's disk.
machine_sum() { md5sum <"$LAB_WORK/ds/$ds/${rel%.vmdk}-flat.vmdk"; }

# job KIND [options]: a backup or restore job of the machine from its snapshot;
# sets job, log, rc and out (in the background with "held": sets job_pid).
job() {
  local kind=$1
  shift
  local opts=()
  [ "$kind" != restore ] || opts=(--restore)
  lab_job_spec "$LAB_WORK/$name-$kind.json" "$vm" "$snap" "${opts[@]}" "$@"
  job=$LAB_JOB_ID
  log=$(lab_job_log "$vm" "$name")
  if [ "$kind" = held ]; then
    "$FERROW_BIN" "$LAB_WORK/$name-$kind.json" >"$LAB_WORK/held.out" 2>&1 &
    job_pid=$!
  else
    run_job "$LAB_WORK/$name-$kind.json"
  fi
}

# refused WHAT TEXT: the last job exited 1 printing TEXT, before it opened a disk
# or changed a file of the export (since $before).
refused() {
  [ "$rc" -eq 1 ] || fail "$1: exit $rc: $out"
  [ "$out" = "$2" ] || fail "$1: not refused as expected: $out"
  if grep -q 'Opening source disk' "$log"; then fail "$1: a disk was opened"; fi
  [ "$(storage)" = "$before" ] || fail "$1: the export changed: $(diff <(echo "$before") <(storage) || true)"
}

# restore_gives WHAT: the machine's disk, overwritten, is restored to its snapshot.
restore_gives() {
  labctl write --vm "$vm" --area 0:512K --area 1M:64K --seed 77 >/dev/null
  job restore
  [ "$rc" -eq 0 ] || fail "$1: restore: exit $rc: $out"
  lab_compare "$snap_desc" "$LAB_WORK/ds/$ds/$rel" >/dev/null || fail "$1: the restored disk differs from $snap"
}

declare -A snaps=()
for row in "${rows[@]}"; do
  read -r r first second when <<<"$row"
  for m in x y; do
    machine "$m" "$r"
    labctl create-vm --vm "$vm" --name "$name" --ds "$ds" --disk 2M --disk-path "[$ds] $rel" >/dev/null
    seed=$((r * 10 + 1))
    [ "$m" = x ] || seed=$((r * 10 + 2))
    labctl write --vm "$vm" --area 0:512K --area 1M:64K --seed "$seed" >/dev/null
    snaps[$vm]=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
  done

  machine "$first" "$r"
  first_desc=$desc
  if [ "$when" = during ]; then
    # The first job's second read waits while $hold exists, its first block on the storage.
    : >"$hold"
    echo "{\"rules\": [{\"op\": \"read\", \"path\": \"/${snap_desc##*/}\", \"nth\": 2, \"holdWhile\": \"$hold\"," \
      "\"log\": \"info\", \"text\": \"lab: read held\"}]}" >"$LAB_WORK/faults.json"
    job held --concurrent 1
    held_log=$log
    held() {
      kill -0 "$job_pid" 2>/dev/null || fail "row $r: the held job ended: $(cat "$LAB_WORK/held.out")"
      grep -q '<VDDK> lab: read held$' "$held_log" 2>/dev/null &&
        cmp -s -n $((128 * 1024)) "${snap_desc%.vmdk}-flat.vmdk" "$flat"
    }
    await "the held read of $name" held
    no_faults
  else
    job backup
    [ "$rc" -eq 0 ] || fail "row $r: backup of $name: exit $rc: $out"
  fi

  machine "$second" "$r"
  before=$(storage)
  job backup
  here="$mounted$job/f$r"
  if [ "$when" = during ]; then
    # The crossed file's lock: y's descriptor lock, or x's flat file's.
    what="this saved disk ($here/a-flat.vmdk)"
    [ "$name" = "y$r" ] || what="a file of the saved disk ($here/a.vmdk) ($here/a-flat.vmdk)"
    refused "row $r: backup of $name during the copy of $first$r" "Another job is using $what. (ebackup-in-use)"
    kill -0 "$job_pid" 2>/dev/null || fail "row $r: the held job ended: $(cat "$LAB_WORK/held.out")"
    rm -f "$hold"
    job_exit
    [ "$rc" -eq 0 ] || fail "row $r: held backup of $first$r: exit $rc: $(cat "$LAB_WORK/held.out")"
    before=$(storage)
    job backup
    here="$mounted$job/f$r"
  fi
  refused "row $r: backup of $name after $first$r" "The file ($here/a-flat.vmdk) is a file of the saved disk \
($mounted$job/${first_desc#"$export_dir"/}); disk ([$ds] $rel) is not saved over it. (ebackup-destination-location)"

  machine "$first" "$r"
  lab_compare "$snap_desc" "$desc" >/dev/null || fail "row $r: the saved disk of $name differs from its snapshot"
  restore_gives "row $r: $name"

  # A flat file cut short is no whole copy.
  truncate -s 1M "$flat"
  labctl write --vm "$vm" --area 0:512K --seed 78 >/dev/null
  machine_before=$(machine_sum)
  before=$(storage)
  job restore
  refused "row $r: restore of $name from a flat file cut short" "The saved disk ($mounted$job/$rel) is not whole: \
its flat file ($mounted$job/${flat#"$export_dir"/}) holds 1048576 bytes, fewer than the 2097152 bytes its \
descriptor gives; it is not restored from. (ebackup-incomplete-copy)"
  [ "$(machine_sum)" = "$machine_before" ] || fail "row $r: the machine's disk was written"
  echo "row $r ($first then $second, $when): ok"
done

# Two spellings of one export in one job.
vm=vm-z name=z
labctl create-vm --vm "$vm" --name "$name" --disk 1M --disk 1M \
  --disk-path "[ds1] g/b.vmdk" --disk-path "[ds2] g/b.vmdk" >/dev/null
snap=$(labctl snapshot --vm "$vm" | lab_json 'd["snapshotId"]')
before=$(storage)
job backup --ds-share "ds2=nfs1.lab:/backup/"
refused "two spellings of one export" "Disks ([ds1] g/b.vmdk) and ([ds2] g/b.vmdk) would both be saved to \
($mounted$job/g/b.vmdk). (ebackup-destination-location)"
[ ! -e "$export_dir/g" ] || fail "two spellings: the saved disks' folder was made"
echo "two spellings: ok"
echo "crossed names: ok"
