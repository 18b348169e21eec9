# Sourced by the restore scenarios (source it with "$@"): the backup scenarios'
# harness and lab (tests/e2e/backup/scenario.bash), plus a lab machine "app"
# (vm-42, disks of 4 MiB and 2 MiB) backed up once onto the export, and helpers
# to damage its disks, restore them and look at the result.
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

RESTORE_DIR="$FERROW_SOURCE_DIR/tests/e2e/restore"

lab_setup_env
# The server connection is checked against the lab's credentials, so a password
# that was not deciphered right fails the connect.
printf 'standin.user = administrator@vsphere.local\nstandin.password = lab-Secret#1\n' >>"$LAB_WORK/etc/vddk.conf"
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-42 --name app --disk 4M --disk 2M >/dev/null
labctl write --vm vm-42 --disk 2000 --area 0:100K --area 1M:64K --area 3M:300K >/dev/null
labctl write --vm vm-42 --disk 2001 --area 512K:128K >/dev/null
snap1=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)

# The machine's disks (written by a restore) and their saved copies (read by it).
vm_desc() { echo "$LAB_WORK/ds/ds1/app/$1.vmdk"; }
vm_flat() { echo "$LAB_WORK/ds/ds1/app/$1-flat.vmdk"; }
saved_desc() { echo "$export_dir/app/$1.vmdk"; }
saved_json() { echo "$export_dir/app/$1.json"; }

# Runs the program on a job file; sets rc and out.
run_job() {
  set +e
  out=$("$FERROW_BIN" "$1" 2>&1)
  rc=$?
  set -e
}

# The base backup that gives the saved disks and their metadata files.
lab_job_spec "$LAB_WORK/backup.json" vm-42 "$snap1"
run_job "$LAB_WORK/backup.json"
[ "$rc" -eq 0 ] || fail "backup for the restore: exit $rc: $out"
[ -f "$(saved_json app)" ] && [ -f "$(saved_json app_1)" ] || fail "backup wrote no per-disk metadata files"

# restore_spec OUT [--concurrent N] [--retry-times N] [--retry-interval N]: a
# restore job of vm-42 from the backup's copies (lab/demo-jobspec.py --restore)
# with a new session id (job), whose log file is log.
restore_spec() {
  local out=$1 concurrent=2 times=1 interval=1
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      --concurrent) concurrent=$2 ;;
      --retry-times) times=$2 ;;
      --retry-interval) interval=$2 ;;
      *) fail "restore_spec: unknown option $1" ;;
    esac
    shift 2
  done
  lab_job_spec "$out" vm-42 "$snap1" --restore --concurrent "$concurrent"
  job=$LAB_JOB_ID
  log=$(lab_job_log vm-42 app)
  $LAB_PY -c 'import json, sys
d = json.load(open(sys.argv[1]))
d["retryTimes"], d["retryInterval"] = int(sys.argv[2]), int(sys.argv[3])
open(sys.argv[1], "w").write(json.dumps(d, indent=2))' "$out" "$times" "$interval"
}

# Overwrites the whole of a machine disk with new data (disk key, seed).
damage() {
  local size
  size=$(stat -c %s "$(vm_flat "$1")")
  labctl write --vm vm-42 --disk "$2" --area "0:$size" --seed "$3" >/dev/null
}

# Sets "changedAreasAll" of a per-disk metadata file to a JSON value.
set_areas_all() {
  $LAB_PY - "$1" "$2" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
d["changedAreasAll"] = json.loads(sys.argv[2])
open(sys.argv[1], "w").write(json.dumps(d, indent=4))
EOF
}

# A ddb value of a descriptor ("<absent>" when the key is missing).
ddb_value() {
  $LAB_PY -c 'import sys; sys.path.insert(0, sys.argv[3]); import labctl
print(labctl.read_descriptor(sys.argv[1])[2].get(sys.argv[2], "<absent>"))' "$1" "$2" "$FERROW_SOURCE_DIR/lab"
}

# The folder outside the storage that planted entries lead to; fingerprint prints
# what lies there (names, types, modes, sizes and contents), which a job must
# leave as it is.
out_dir="$LAB_WORK/outside"
mkdir -p "$out_dir"
fingerprint() { (cd "$out_dir" && find . -printf '%p %y %m %s\n' | sort && find . -type f | sort | xargs sha256sum); }
# A disk of data of its own (lab machine vm-66 "evil", 4 MiB) copied to
# $out_dir/evil.vmdk and evil-flat.vmdk.
outside_disk() {
  labctl create-vm --vm vm-66 --name evil --disk 4M >/dev/null
  labctl write --vm vm-66 --disk 2000 --area 0:4M --seed 66 >/dev/null
  cp "$LAB_WORK/ds/ds1/evil/evil.vmdk" "$LAB_WORK/ds/ds1/evil/evil-flat.vmdk" "$out_dir/"
}
# The saved machine folder as the base backup left it: keep_saved keeps a copy,
# put_back_saved puts it back in place of whatever lies there now.
keep_saved() { cp -a "$export_dir/app" "$LAB_WORK/saved-app"; }
put_back_saved() { rm -rf "$export_dir/app" && cp -a "$LAB_WORK/saved-app" "$export_dir/app"; }

# Changes disk 2000 after the base backup and takes the snapshot snap2, so that an
# incremental backup has data to write.
snapshot_changes() {
  labctl write --vm vm-42 --disk 2000 --area 0:64K --seed 9 >/dev/null
  snap2=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
}
# job_of KIND [OPTIONS]: the job file $LAB_WORK/job.json of a "base" backup (from
# snap1), an "incremental" one (from snap2, its change id taken from the metadata
# file) or a "restore"; OPTIONS go to lab/demo-jobspec.py. Sets job and log.
job_of() {
  local kind=$1
  shift
  case $kind in
    base) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap1" "$@" ;;
    incremental) lab_job_spec "$LAB_WORK/job.json" vm-42 "$snap2" --prev-change-id stale-id "$@" ;;
    restore) restore_spec "$LAB_WORK/job.json" ;;
    *) fail "job_of: unknown job kind $kind" ;;
  esac
  job=$LAB_JOB_ID
  log=$(lab_job_log vm-42 app)
}
# The data of the machine's disk 2000, which a refused restore must not write.
machine_sum() { sha256sum <"$(vm_flat app)"; }
# check_refused WHAT KIND: the job (rc, out) of KIND failed with the location
# error and left the files outside the storage as they were ($before) and, a
# restore, the machine's disk 2000 too ($machine_before).
check_refused() {
  [ "$rc" -eq 1 ] || fail "$1: exit $rc: $out"
  [[ "$out" == *"(ebackup-destination-location)"* ]] || fail "$1: not the location error: $out"
  [ "$(fingerprint)" = "$before" ] || fail "$1: a file outside the storage changed or was made"
  if [ "$2" = restore ] && [ "$(machine_sum)" != "$machine_before" ]; then fail "$1: the machine's disk was written"; fi
}

# Nothing of the job is left: no mount, no marker, no disk lock.
check_clean() {
  [ -z "$(ls -A /helvorkelpra)" ] || fail "mount folder left behind: $(ls -A /helvorkelpra)"
  if ls -A "$export_dir" | grep -q '^\.vm-42\.'; then fail "marker left behind"; fi
  if find "$LAB_WORK/ds" "$export_dir" -name '*.lck' | grep -q .; then fail "a disk stayed open"; fi
}
