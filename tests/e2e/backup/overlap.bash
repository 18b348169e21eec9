# Sourced by the scenarios of jobs that meet on the same storage (source it with
# "$@"): the backup scenarios' harness and lab with the stand-in's fault file
# (tests/e2e/backup/scenario.bash), plus machines with a good copy and a job held
# part way through its copy while another job runs.
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_with_faults
# While this file exists, a held job's read waits.
hold="$LAB_WORK/hold"
# The clean-up runs without errexit, so that it runs whole after a failure and
# exits with the scenario's status.
trap 'rc=$?; rm -f "$hold"; set +e; (exit $rc); cleanup' EXIT

no_faults() { echo '{"rules": []}' >"$LAB_WORK/faults.json"; }
no_faults

# make_machine VM NAME SEED [FOLDER]: a machine (disk 2000 of 4 MiB, disk 2001 of
# 1 MiB; in the datastore folder FOLDER, default its own) with data and a
# snapshot of it; sets vm, name, folder, snap and snap_id, which use_machine VM
# sets again later.
declare -A machines
make_machine() {
  vm=$1 name=$2 folder=${4:-$2}
  local opts=()
  [ -z "${4:-}" ] || opts=(--disk-path "[ds1] $4/$2.vmdk" --disk-path "[ds1] $4/$2_1.vmdk")
  labctl create-vm --vm "$vm" --name "$name" "${opts[@]}" --disk 4M --disk 1M >/dev/null
  labctl write --vm "$vm" --disk 2000 --area 0:512K --area 2M:512K --seed "$3" >/dev/null
  labctl write --vm "$vm" --disk 2001 --area 256K:64K --seed "$(($3 + 1))" >/dev/null
  new_snap
}
use_machine() {
  vm=$1
  read -r name folder snap snap_id <<<"${machines[$vm]}"
}
# new_snap: a snapshot of the machine $vm; sets snap and snap_id (the change id of
# disk 2000 in it).
new_snap() {
  local taken
  taken=$(labctl snapshot --vm "$vm" | lab_json '"%s %s" % (d["snapshotId"], d["disks"][0]["changeId"])')
  read -r snap snap_id <<<"$taken"
  machines[$vm]="$name $folder $snap $snap_id"
}
# new_machine VM NAME SEED [FOLDER]: make_machine, backed up once; sets good (the
# change id of disk 2000's good copy).
new_machine() {
  make_machine "$@"
  backup_ok "$name: first copy" base
  good=$snap_id
}
# The data of the machine's disks 2000 ("$name") and 2001 ("${name}_1").
machine_sum() { cat "$LAB_WORK/ds/ds1/$folder/$name-flat.vmdk" "$LAB_WORK/ds/ds1/$folder/${name}_1-flat.vmdk" | md5sum; }

# job_spec FILE KIND [demo-jobspec.py options]: a job of the machine $vm from the
# snapshot $snap: "base" (a base copy), "incr" (an incremental one from the last
# good change id $good) or "restore"; sets log.
job_spec() {
  local file=$1 kind=$2
  shift 2
  case $kind in
    base) lab_job_spec "$file" "$vm" "$snap" "$@" ;;
    incr) lab_job_spec "$file" "$vm" "$snap" --prev-change-id "$good" "$@" ;;
    restore) lab_job_spec "$file" "$vm" "$snap" --restore "$@" ;;
    *) fail "job_spec: unknown job kind $kind" ;;
  esac
  log=$(lab_job_log "$vm" "$name")
}

# disks_hold WHAT saved|restored: the saved disks of $vm hold the snapshot $snap
# exactly, carry no mark and are recorded complete at its change ids; or the
# machine's disks hold it.
disks_hold() {
  local why
  why=$($LAB_PY - "$FERROW_SOURCE_DIR/lab" "$LAB_WORK/lab" "$vm" "$snap" "$export_dir" "$2" <<'EOF'
import json, os, sys
sys.path.insert(0, sys.argv[1])
import labctl
lab, vm_id, snap, export, what = sys.argv[2:]
inv = labctl.Lab(lab).load()
vm = inv["vms"][vm_id]
if what == "saved":
    meta = json.load(open(os.path.join(export, vm["name"], "backupMetadata.json")))
    complete = {x["sourceUuid"]: x["changeId"] for x in meta["disks"] if x["status"] == "complete"}
for d in vm["disks"]:
    s = vm["snapshots"][snap]["disks"][str(d["deviceKey"])]
    rel = labctl.parse_datastore_path(d["path"])[1]
    disk = os.path.join(export, rel) if what == "saved" else labctl.local_path(inv, d["path"])
    diff = labctl.compare_disks(labctl.local_path(inv, s["path"]), disk)
    if diff:
        print("%s disk %s differs from %s: %s" % (what, rel, snap, diff))
    if what == "saved" and os.path.lexists(disk[: -len(".vmdk")] + ".partial"):
        print("saved disk %s carries the mark" % rel)
    if what == "saved" and complete.get(d["uuid"]) != s["changeId"]:
        print("saved disk %s is recorded complete at %s, not %s" % (rel, complete.get(d["uuid"]), s["changeId"]))
EOF
  )
  [ -z "$why" ] || fail "$1: $why"
}

# backup_ok WHAT KIND [options]: a backup of KIND of $snap completes and both saved
# disks hold $snap, recorded complete; an incremental one builds on $good.
backup_ok() {
  local what=$1 kind=$2
  shift 2
  job_spec "$LAB_WORK/job.json" "$kind" "$@"
  run_job "$LAB_WORK/job.json"
  [ "$rc" -eq 0 ] || fail "$what: exit $rc: $out"
  if [ "$kind" = incr ]; then
    grep -qF "Effective prevChangeId is ($good) for disk ([ds1] $folder/$name.vmdk)." "$log" ||
      fail "$what: not an incremental copy from $good"
  fi
  disks_hold "$what" saved
}

# restore_ok WHAT: the machine's data is overwritten where it was written, and a
# restore from the saved disks gives $snap back exactly.
restore_ok() {
  labctl write --vm "$vm" --disk 2000 --area 0:512K --area 2M:512K --seed 99 >/dev/null
  labctl write --vm "$vm" --disk 2001 --area 256K:64K --seed 98 >/dev/null
  job_spec "$LAB_WORK/restore.json" restore
  run_job "$LAB_WORK/restore.json"
  [ "$rc" -eq 0 ] || fail "$1: restore: exit $rc: $out"
  disks_hold "$1: restore" restored
}

# hold_job KIND [options]: starts a backup of KIND of $snap whose second read of
# disk 2000's snapshot waits while $hold exists, one disk at a time, and returns
# once the first block of that disk is on the storage and nothing else of the job
# moves; sets job_pid, held_log and held_out. Later jobs run without fault rules.
hold_job() {
  local kind=$1
  shift
  : >"$hold"
  echo "{\"rules\": [{\"op\": \"read\", \"path\": \"/$name-$snap.vmdk\", \"nth\": 2, \"holdWhile\": \"$hold\"," \
    "\"log\": \"info\", \"text\": \"lab: read held\"}]}" >"$LAB_WORK/faults.json"
  job_spec "$LAB_WORK/held.json" "$kind" --concurrent 1 "$@"
  held_log=$log held_out="$LAB_WORK/held.out"
  "$FERROW_BIN" "$LAB_WORK/held.json" >"$held_out" 2>&1 &
  job_pid=$!
  await "the held read of $name" held
  # The job read its rules at its connects.
  no_faults
}
# Whether the held job waits at its held read with its first block on the storage.
held() {
  kill -0 "$job_pid" 2>/dev/null || fail "the held job ended: $(cat "$held_out")"
  grep -q '<VDDK> lab: read held$' "$held_log" 2>/dev/null &&
    cmp -s -n $((128 * 1024)) "$LAB_WORK/ds/ds1/$folder/$name-$snap-flat.vmdk" "$export_dir/$folder/$name-flat.vmdk"
}
# connect_hold FILE: the next job's first connect (after its mounts and markers,
# before its re-check) waits while FILE exists, and logs "lab: connect held".
connect_hold() {
  : >"$1"
  echo "{\"rules\": [{\"op\": \"connect\", \"holdWhile\": \"$1\", \"log\": \"info\", \"text\": \"lab: connect held\"}]}" \
    >"$LAB_WORK/faults.json"
}
# held_at_connect PID LOG: whether the job PID (logging to LOG) waits at its held connect.
held_at_connect() {
  kill -0 "$1" 2>/dev/null || fail "a job held at its connect ended"
  grep -q '<VDDK> lab: connect held$' "$2" 2>/dev/null
}
# release_job: lets the held job go on and waits for its end; sets rc, out and log.
release_job() {
  rm -f "$hold"
  job_exit
  out=$(cat "$held_out")
  log=$held_log
}

# second_job WHAT KIND [options]: while the held job copies, a job of KIND of the
# same machine fails at once as "ebackup-in-use", opens no disk and changes
# nothing in the export; the held job goes on. Sets rc, out and log.
second_job() {
  local what=$1 kind=$2 before
  shift 2
  before=$(storage_sums)
  job_spec "$LAB_WORK/second.json" "$kind" "$@"
  set +e
  out=$(timeout 60 "$FERROW_BIN" "$LAB_WORK/second.json")
  rc=$?
  set -e
  [ "$rc" -eq 1 ] || fail "$what: exit $rc: $out"
  local used="this machine's metadata (/helvorkelpra/*/$name/backupMetadata.json)"
  [ "$kind" != restore ] || used="this saved disk (/helvorkelpra/*/$folder/$name.vmdk)"
  # $used is a pattern.
  # shellcheck disable=SC2027
  [[ "$out" == *"Another job is using "$used". (ebackup-in-use)"* ]] || fail "$what: not refused as in use: $out"
  if grep -q 'Opening source disk' "$log"; then fail "$what: a disk was opened"; fi
  [ "$(storage_sums)" = "$before" ] || fail "$what: the export changed"
  kill -0 "$job_pid" 2>/dev/null || fail "$what: the held job ended: $(cat "$held_out")"
}

# Everything in the export but the lock files, which hold no data: names, inodes
# and contents.
storage_sums() {
  (cd "$export_dir" && find . -type f ! -name '.*.lock' -printf '%p %i\n' | sort &&
    find . -type f ! -name '.*.lock' -print0 | sort -z | xargs -0 md5sum)
}

# Nothing of the jobs is left: no mount, no marker, no disk open.
nothing_left() {
  [ -z "$(ls -A /helvorkelpra)" ] || fail "mount folder left behind: $(ls -A /helvorkelpra)"
  if compgen -G "$export_dir/.vm-*" >/dev/null; then fail "marker left behind"; fi
  if find "$LAB_WORK/ds" "$export_dir" -name '*.lck' | grep -q .; then fail "a disk stayed open"; fi
}
