# Sourced by the backup scenarios (source it with "$@"): re-runs the calling
# script inside the namespace harness with the export nfs1.lab:/backup, then
# gives it a lab work folder, the lab helpers (lab/demo-lib.sh), clean-up on
# exit and fail(). A scenario that starts the program in the background keeps
# its process id in job_pid, so that the clean-up ends it.
: "${FERROW_SOURCE_DIR:?}" "${FERROW_BINARY_DIR:?}" "${FERROW_BIN:?}"
if [ "${1:-}" != --inside ]; then
  exec bash "$FERROW_SOURCE_DIR/tests/harness/netns-run.sh" --export nfs1.lab:/backup -- bash "$0" --inside
fi

LAB_WORK=$(mktemp -d)
source "$FERROW_SOURCE_DIR/lab/demo-lib.sh"
job_pid=
cleanup() {
  local rc=$?
  if [ -n "$job_pid" ]; then kill "$job_pid" 2>/dev/null || true; fi
  lab_stop_services
  rm -rf "$LAB_WORK"
  exit "$rc"
}
trap cleanup EXIT
# Ends the scenario; shows the end of the job's log when $log names it.
fail() {
  echo "FAIL: $*" >&2
  [ -n "${log:-}" ] && [ -f "$log" ] && tail -n 40 "$log" >&2
  exit 1
}
# Runs the program on a job file: sets rc (its exit status) and out (its output).
run_job() {
  set +e
  out=$("$FERROW_BIN" "$1")
  rc=$?
  set -e
}
# machine_job KIND SNAP [demo-jobspec.py options]: a "backup" or "restore" job of
# the machine $vm (named $name) from snapshot SNAP; sets job, log, rc and out.
machine_job() {
  local kind=$1 snap=$2
  shift 2
  local opts=()
  [ "$kind" != restore ] || opts=(--restore)
  lab_job_spec "$LAB_WORK/$name-$kind.json" "$vm" "$snap" "${opts[@]}" "$@"
  job=$LAB_JOB_ID
  log=$(lab_job_log "$vm" "$name")
  run_job "$LAB_WORK/$name-$kind.json"
}
# restores_snapshot WHAT SNAP AREA...: the disk of machine $vm (named $name, its
# one disk at ds1/$name/$name.vmdk), overwritten in each AREA (start:length, where
# its copy holds data), is restored to its snapshot SNAP, exactly.
restores_snapshot() {
  local what=$1 snap=$2 area areas=()
  shift 2
  for area in "$@"; do areas+=(--area "$area"); done
  labctl write --vm "$vm" "${areas[@]}" --seed 99 >/dev/null
  machine_job restore "$snap"
  [ "$rc" -eq 0 ] || fail "$what: restore: exit $rc: $out"
  lab_compare "$LAB_WORK/ds/ds1/$name/$name-$snap.vmdk" "$LAB_WORK/ds/ds1/$name/$name.vmdk" >/dev/null ||
    fail "$what: the restored disk differs from its snapshot"
}
# start_job VM NAME SNAP [demo-jobspec.py options]: starts the program in the
# background on a new job of VM (named NAME) from snapshot SNAP, its output in
# $LAB_WORK/job.out; sets job_pid, job and log.
start_job() {
  lab_job_spec "$LAB_WORK/job.json" "$1" "$3" "${@:4}"
  job=$LAB_JOB_ID
  log=$(lab_job_log "$1" "$2")
  "$FERROW_BIN" "$LAB_WORK/job.json" >"$LAB_WORK/job.out" 2>&1 &
  job_pid=$!
}
# await WHAT COMMAND...: waits up to 30 s for COMMAND to succeed.
await() {
  local what=$1 _
  shift
  for _ in $(seq 300); do
    "$@" && return 0
    sleep 0.1
  done
  stop_job
  fail "never saw $what"
}
# Ends a job that ignored its signal, so that the clean-up finds nothing to end.
stop_job() {
  kill -KILL "$job_pid" 2>/dev/null || true
  wait "$job_pid" 2>/dev/null || true
  job_pid=
}
# job_exit [SIGNAL]: sends SIGNAL (when given) to the job in the background, waits
# for it to end and sets rc to its exit status.
job_exit() {
  [ $# -eq 0 ] || kill "-$1" "$job_pid"
  set +e
  wait "$job_pid"
  rc=$?
  set -e
  job_pid=
}
# job_ends SECONDS WHAT: the job must end within SECONDS (of WHAT); sets rc.
job_ends() {
  if ! timeout "$1" tail --pid="$job_pid" -f /dev/null; then
    stop_job
    fail "the job was still running $1 s after $2"
  fi
  job_exit
}
# The lab (lab/demo-lib.sh) with the stand-in's fault file $LAB_WORK/faults.json,
# its services started; sets export_dir.
lab_with_faults() {
  lab_setup_env
  echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
  labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
  lab_start_services
  export_dir=$(lab_export_dir)
}
info() { labctl info | lab_json "$1"; }
# restore_machine: a restore of the machine $vm (named $name) from its saved disks,
# with no fault rules; sets rc, out and log.
restore_machine() {
  echo '{"rules": []}' >"$LAB_WORK/faults.json"
  lab_job_spec "$LAB_WORK/$name-restore.json" "$vm" "$snap" --restore
  log=$(lab_job_log "$vm" "$name")
  run_job "$LAB_WORK/$name-restore.json"
}
# snap_desc FILE: the descriptor of the machine's disk FILE (as "name_1") in the
# snapshot $snap of the machine named $name.
snap_desc() { echo "$LAB_WORK/ds/ds1/$name/$1-$snap.vmdk"; }
# complete_id N: the change id that the backup metadata file of the machine $vm
# (named $name) on the export $export_dir records as complete for its disk number
# N ("" for none).
complete_id() {
  $LAB_PY - "$export_dir/$name/backupMetadata.json" "$(info "d['vms']['$vm']['disks'][$1]['uuid']")" <<'EOF'
import json, sys
d = json.load(open(sys.argv[1]))
print(next((x["changeId"] for x in d["disks"] if x["status"] == "complete" and x["sourceUuid"] == sys.argv[2]), ""))
EOF
}
# bind_over FILE TARGET: binds FILE over TARGET (a host program). The mount program
# is the lab's stand-in in the harness: this uses the system call itself.
bind_over() {
  $LAB_PY -c 'import ctypes, sys; sys.exit(ctypes.CDLL(None).mount(sys.argv[1].encode(), sys.argv[2].encode(), None, 4096, None))' \
    "$1" "$2" || fail "could not bind $1 over $2"
}
