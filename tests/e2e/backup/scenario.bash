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
# start_job VM NAME SNAP: starts the program in the background on a new job of VM
# (named NAME) from snapshot SNAP, its output in $LAB_WORK/job.out; sets job_pid,
# job and log.
start_job() {
  lab_job_spec "$LAB_WORK/job.json" "$1" "$3"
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
# job_ends SECONDS WHAT: the job must end within SECONDS (of WHAT); sets rc.
job_ends() {
  if ! timeout "$1" tail --pid="$job_pid" -f /dev/null; then
    stop_job
    fail "the job was still running $1 s after $2"
  fi
  set +e
  wait "$job_pid"
  rc=$?
  set -e
  job_pid=
}
# bind_over FILE TARGET: binds FILE over TARGET (a host program). The mount program
# is the lab's stand-in in the harness: this uses the system call itself.
bind_over() {
  $LAB_PY -c 'import ctypes, sys; sys.exit(ctypes.CDLL(None).mount(sys.argv[1].encode(), sys.argv[2].encode(), None, 4096, None))' \
    "$1" "$2" || fail "could not bind $1 over $2"
}
