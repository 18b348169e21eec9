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

# Nothing of the job is left: no mount, no marker, no disk lock.
check_clean() {
  [ -z "$(ls -A /helvorkelpra)" ] || fail "mount folder left behind: $(ls -A /helvorkelpra)"
  if ls -A "$export_dir" | grep -q '^\.vm-42\.'; then fail "marker left behind"; fi
  if find "$LAB_WORK/ds" "$export_dir" -name '*.lck' | grep -q .; then fail "a disk stayed open"; fi
}
