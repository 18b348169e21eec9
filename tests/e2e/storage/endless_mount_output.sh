#!/usr/bin/env bash
# Also labels: backup
# Time limit: 1500
# A mount program that writes without end: the job keeps a bounded part of its
# output (its memory stays small), SIGTERM ends the job within seconds as a signal
# ends it, and nothing is left mounted or marked. Once for a program that never
# mounts, once for one that mounts and then goes on writing.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 1M >/dev/null
snap=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)
started="$LAB_WORK/mount.started"

# The mount program: with FLOOD_AFTER_MOUNT set it mounts (through the lab's
# stand-in) first; then it writes lines without end.
cat >"$LAB_WORK/mount" <<EOF
#!/bin/sh
if [ -n "\${FLOOD_AFTER_MOUNT:-}" ]; then "$FERROW_SOURCE_DIR/lab/mount-standin" "\$@" || exit; fi
touch "$started"
exec yes "mount.nfs: trying 10.77.0.11 prog 100003 vers 3 prot TCP port 2049"
EOF
chmod 0755 "$LAB_WORK/mount"
bind_over "$LAB_WORK/mount" "$FERROW_HARNESS_MOUNT"

marked() { ls -A "$export_dir" | grep -q '^\.vm-7\.'; }
mounted() { awk '{print $5}' /proc/self/mountinfo | grep -q '^/helvorkelpra/'; }
# rss_kb FIELD: the job's VmRSS or VmHWM (its peak) in kB.
rss_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$job_pid/status"; }
limit_kb=$((200 * 1024))

# run_case WHAT: starts a job, lets the mount program write for 5 s while the
# job's memory is watched, then ends the job with SIGTERM; sets rc.
run_case() {
  rm -f "$started"
  start_job vm-7 db "$snap"
  await "the mount program" test -e "$started"
  local kb _
  for _ in $(seq 50); do
    kb=$(rss_kb VmRSS)
    if [ "${kb:-0}" -gt "$limit_kb" ]; then
      stop_job
      fail "$1: the job's memory grew to $kb kB"
    fi
    sleep 0.1
  done
  kb=$(rss_kb VmHWM)
  [ "${kb:-0}" -le "$limit_kb" ] || { stop_job; fail "$1: the job's memory peaked at $kb kB"; }
  kill -TERM "$job_pid"
  job_ends 20 "SIGTERM ($1)"
  [ "$rc" -eq 1 ] || fail "$1: exit $rc: $(head -c 2000 "$LAB_WORK/job.out")"
  grep -q '(ebackup-terminated)$' "$LAB_WORK/job.out" || fail "$1: stdout: $(head -c 2000 "$LAB_WORK/job.out")"
  grep -q '\[I\] A SIGTERM signal was received' "$log" || fail "$1: no signal line"
  # The job's log folder, rotated files included.
  local logged
  logged=$(du -sb "$(dirname "$log")" | cut -f1)
  [ "$logged" -lt $((1024 * 1024)) ] || fail "$1: the job logged $logged bytes"
  if mounted; then fail "$1: mount left behind: $(grep /helvorkelpra/ /proc/self/mountinfo)"; fi
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$1: mount folder left behind: $(ls -A /helvorkelpra)"
  if marked; then fail "$1: marker left behind"; fi
}

# ---- The program never mounts: the try ends with the signal, its output cut.
run_case "never mounts"
# The output is logged in one line (its line feeds escaped), and ends with the note.
grep -q '\[I\] Command mount finished with error: signal: Terminated, desc (mount\.nfs: trying ' "$log" ||
  fail "no line with the output"
grep -q '\[I\] Command mount finished .*\\nmount\.nfs: .*\.\.\. (output cut at 64 KiB)), will retry in 60 seconds$' "$log" ||
  fail "no cut output"

# ---- The program mounts and goes on writing: the try that the signal cut may
# have mounted (the job, ending, does not ask), so its folder is released.
export FLOOD_AFTER_MOUNT=1
run_case "mounts, then writes"
grep -q '\[I\] Unmounting /helvorkelpra/' "$log" || fail "no unmount line"
if grep -q 'marker file created' "$log"; then fail "a marker was made"; fi
echo "endless mount output: ok"
