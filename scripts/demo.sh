#!/usr/bin/env bash
# A walk through ferrow's main job on the lab: a base backup of a virtual
# machine with two disks onto an NFS export, a change inside the machine, an
# incremental backup that copies only what changed, and a byte-for-byte
# comparison of the saved disks with the snapshots they came from.
#
# Run as root (the lab runs the program in private mount and network
# namespaces, so nothing touches this machine's mounts or network):
#   sudo scripts/demo.sh
# It installs the dependencies and builds first when the program is missing.
# BUILD_DIR (default build) names the build folder. Ends with PASS or FAIL.
set -euo pipefail

SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "demo: please run as root (the lab needs private mount and network namespaces)." >&2
    echo "FAIL"
    exit 1
  fi
  BUILD=$SRC/${BUILD_DIR:-build}
  case "${BUILD_DIR:-build}" in /*) BUILD=$BUILD_DIR ;; esac
  if [ ! -x "$BUILD/bin/ferrow" ] || [ ! -e "$BUILD/vddk/lib64/libvixDiskLib.so.7" ]; then
    echo "== The program is not built yet: installing the dependencies and building into $BUILD"
    "$SRC/scripts/install-deps.sh"
    # Only what the lab runs: the program and the stand-in disk library (the tests
    # are built by scripts/test.sh).
    BUILD_DIR=$BUILD "$SRC/scripts/build.sh" --target ferrow --target vixDiskLib
  fi
  export FERROW_SOURCE_DIR=$SRC FERROW_BINARY_DIR=$BUILD FERROW_BIN=$BUILD/bin/ferrow
  cd "$SRC"
  exec bash "$SRC/tests/harness/netns-run.sh" --export nfs1.lab:/backup -- bash "$SRC/scripts/demo.sh" --inside
fi

LAB_WORK=$(mktemp -d /tmp/ferrow-demo.XXXXXX)
source "$FERROW_SOURCE_DIR/lab/demo-lib.sh"
failures=0
cleanup() {
  local rc=$?
  lab_stop_services
  rm -rf "$LAB_WORK"
  if [ "$rc" -ne 0 ] || [ "$failures" -ne 0 ]; then
    echo
    echo "FAIL"
    exit 1
  fi
  echo
  if [ "${restored:-0}" -eq 1 ]; then
    echo "PASS: both backups ran, every saved disk equals its snapshot, and the restore brought the damaged disk back."
  else
    echo "PASS: both backups ran and every saved disk equals its snapshot."
  fi
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
info() { printf '   %s\n' "$*"; }
check() {  # check TEXT COMMAND...: runs the command, reports ok or FAILED
  local text=$1
  shift
  if "$@"; then
    info "ok: $text"
  else
    info "FAILED: $text"
    failures=$((failures + 1))
  fi
}
# Shows the lines of the job's log that tell its story.
STORY='Job Session ID|Effective prevChangeId|has not been changed|was backed up successfully'
STORY+='|Data verification|The backup completed|The backup job|Backup metadata successfully|Unmounting'
show_log() { grep -sE "$STORY" "$1" | sed -E 's/^[^ ]+ \[.\] /   log: /' || true; }
run_backup() {  # run_backup SPEC: runs the program on a job file, shows its outcome
  local rc=0
  info "\$ ferrow $1"
  "$FERROW_BIN" "$1" >"$LAB_WORK/out" 2>&1 || rc=$?
  show_log "$(lab_job_log vm-42 app)"
  info "exit status: $rc"
  [ -s "$LAB_WORK/out" ] && info "output: $(cat "$LAB_WORK/out")"
  return "$rc"
}
snapdesc() { echo "$LAB_WORK/ds/ds1/app/$1-$2.vmdk"; }
# A value of a JSON file (empty when the file is missing).
file_value() { [ -f "$1" ] && lab_json "$2" <"$1"; }
same() { lab_compare "$1" "$2" >/dev/null 2>&1; }
not_same() { ! same "$@"; }

say "Setting up the lab in $LAB_WORK"
lab_setup_env
info "credential key:   $TAMSEL_FERROW_KEY_FILE (mode 0600)"
info "disk library:     $VDDK_HOME (the lab's stand-in), settings in $VDDK_CONFIG_FILE"
info "job logs:         $TAMSEL_FERROW_LOG_FOLDER/<job session id>/"
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-42 --name app --disk 8M --disk 4M >/dev/null
info "virtual machine vm-42 (app): disk 2000 of 8 MiB, disk 2001 of 4 MiB on datastore ds1"
labctl write --vm vm-42 --disk 2000 --area 0:256K --area 5M:1M >/dev/null
labctl write --vm vm-42 --disk 2001 --random 20 --seed 1 >/dev/null
info "wrote data into both disks"
snap1=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
info "took snapshot $snap1"
lab_start_services
info "vSphere simulator on 127.0.0.1:$(cat "$LAB_WORK/sim.port"), status service on 127.0.0.1:8080"
export_dir=$(lab_export_dir)
info "backup storage: NFS export nfs1.lab:/backup (lab folder $export_dir)"

say "1. Base backup of snapshot $snap1 (prevChangeId \"*\": copy every allocated area)"
lab_job_spec "$LAB_WORK/base.json" vm-42 "$snap1"
check "the base backup succeeds" run_backup "$LAB_WORK/base.json"
info "files on the export:"
(cd "$export_dir" && find . -type f ! -name '.*' | sort | sed 's/^/     /')
check "disk 2000 equals snapshot $snap1" same "$(snapdesc app "$snap1")" "$export_dir/app/app.vmdk"
check "disk 2001 equals snapshot $snap1" same "$(snapdesc app_1 "$snap1")" "$export_dir/app/app_1.vmdk"
check "the backup metadata file records the job as complete" \
  test "$(file_value "$export_dir/app/backupMetadata.json" 'd["status"]')" = complete
docs=$(lab_status_docs "$LAB_JOB_ID" 2>/dev/null || true)
if [ -n "$docs" ]; then
  info "status documents sent: $(wc -l <<<"$docs"), the last one:"
  tail -n 1 <<<"$docs" |
    lab_json '"job %s, %s of %s bytes, disks %s" % (d["status"], d["processedBytes"], d["totalBytes"],
               [x["status"] for x in d["disks"]])' | sed 's/^/     /'
else
  info "the status service received no status document"
fi

say "2. A change inside the virtual machine: 64 KiB written into disk 2000, disk 2001 untouched"
labctl write --vm vm-42 --disk 2000 --area 3M:64K --seed 2 >/dev/null
snap2=$(labctl snapshot --vm vm-42 | lab_json 'd["snapshotId"]')
info "took snapshot $snap2"

say "3. Incremental backup of snapshot $snap2"
info "the job file gives an old change id; the backup metadata file's completed one wins"
lab_job_spec "$LAB_WORK/incr.json" vm-42 "$snap2" --prev-change-id old-change-id
check "the incremental backup succeeds" run_backup "$LAB_WORK/incr.json"
check "only the changed 64 KiB were copied" \
  test "$(file_value "$export_dir/app/backupMetadata.json" 'd["processedBytes"]')" = 65536
check "disk 2000 equals snapshot $snap2" same "$(snapdesc app "$snap2")" "$export_dir/app/app.vmdk"
check "disk 2001 equals snapshot $snap2" same "$(snapdesc app_1 "$snap2")" "$export_dir/app/app_1.vmdk"

say "4. Restore: damage disk 2000 inside the virtual machine, then write it back from the backup"
labctl write --vm vm-42 --disk 2000 --area 0:64K --seed 99 >/dev/null
info "overwrote the first 64 KiB of disk 2000 with other data"
check "disk 2000 of the virtual machine no longer equals snapshot $snap2" \
  not_same "$(snapdesc app "$snap2")" "$LAB_WORK/ds/ds1/app/app.vmdk"
lab_job_spec "$LAB_WORK/restore.json" vm-42 "$snap2" --restore
info "\$ ferrow $LAB_WORK/restore.json"
restore_rc=0
"$FERROW_BIN" "$LAB_WORK/restore.json" >"$LAB_WORK/out" 2>&1 || restore_rc=$?
if grep -q 'not available in this build' "$LAB_WORK/out"; then
  info "this build has no restore job yet: step skipped."
  restored=0
else
  grep -sE 'restore (completed|job)|was restored|Start to restore|Skip empty disk' "$(lab_job_log vm-42 app)" | sed -E 's/^[^ ]+ \[.\] /   log: /' || true
  info "exit status: $restore_rc"
  check "the restore succeeds" test "$restore_rc" -eq 0
  check "disk 2000 of the virtual machine equals snapshot $snap2 again" \
    same "$(snapdesc app "$snap2")" "$LAB_WORK/ds/ds1/app/app.vmdk"
  check "disk 2001 of the virtual machine equals snapshot $snap2" \
    same "$(snapdesc app_1 "$snap2")" "$LAB_WORK/ds/ds1/app/app_1.vmdk"
  restored=1
fi
