#!/usr/bin/env bash
# Also labels: storage
# Time limit: 1200
# A backup ends in bounded time around the host's programs: a mount program that
# leaves a child holding its output open (the job goes on once the program has
# ended, also when SIGTERM ends a hanging mount), and an umount that hangs at the
# end (ended at its two-minute limit, the job completes with the folder left).
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 1M >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
export FERROW_MOUNT_LOG="$LAB_WORK/mount.log"

# The children that the mount stand-in left holding its output.
holders() { grep -so 'output held by [0-9]*' "$FERROW_MOUNT_LOG" | grep -o '[0-9]*$' || true; }
has_holders() { [ -n "$(holders)" ]; }
# Ends those, and a hanging umount that a failed case left behind (it ignores
# SIGTERM); the records go with them.
end_holders() {
  local pid
  for pid in $(holders); do kill "$pid" 2>/dev/null || true; done
  for pid in $(cat "$LAB_WORK/umount.pid" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$FERROW_MOUNT_LOG" "$LAB_WORK/umount.pid"
}
trap 'rc=$?; end_holders; set +e; (exit $rc); cleanup' EXIT

no_mount_left() { [ -z "$(ls -A /helvorkelpra)" ] || fail "mount left behind: $(ls -A /helvorkelpra)"; }

# ---- The mount program succeeds and leaves a child that holds its output for 120 s.
export FERROW_MOUNT_HOLD_OUTPUT=120
start_job vm-7 db "$snap"
job_ends 60 "its start"
[ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
grep -q '\[I\] Command mount succeeded for /helvorkelpra/' "$log" || fail "no mount line"
has_holders || fail "the stand-in left no child"
no_mount_left
end_holders

# ---- The mount program hangs and leaves such a child; SIGTERM ends the job.
export FERROW_MOUNT_HANG=120
start_job vm-7 db "$snap"
await "the mount program" has_holders
kill -TERM "$job_pid"
job_ends 30 "SIGTERM"
[ "$rc" -eq 1 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
grep -q '(ebackup-terminated)$' "$LAB_WORK/job.out" || fail "stdout: $(cat "$LAB_WORK/job.out")"
no_mount_left
end_holders
unset FERROW_MOUNT_HOLD_OUTPUT FERROW_MOUNT_HANG

# ---- umount hangs and ignores SIGTERM: it is ended two minutes on, and the job completes.
umount_target=$(readlink -f /bin/umount)
printf '#!/bin/sh\ntrap "" TERM\necho $$ >"%s"\necho "umount: hanging"\nexec sleep 600\n' "$LAB_WORK/umount.pid" >"$LAB_WORK/umount"
chmod 0755 "$LAB_WORK/umount"
bind_over "$LAB_WORK/umount" "$umount_target"
start_job vm-7 db "$snap"
await "the unmount" grep -qs '\[I\] Unmounting /helvorkelpra/' "$log"
job_ends 150 "the unmount began"
rm -f "$LAB_WORK/umount.pid"  # the runner ended it
$LAB_PY -c 'import ctypes, sys; ctypes.CDLL(None).umount2(sys.argv[1].encode(), 2)' "$umount_target"
[ "$rc" -eq 0 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
grep -q '\[I\] Command finished with status: (timed out after 2m0s), desc (umount: hanging' "$log" ||
  fail "no time-out line"
echo "program limits: ok"
