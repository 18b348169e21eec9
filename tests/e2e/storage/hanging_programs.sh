#!/usr/bin/env bash
# Also labels: backup
# Time limit: 3300
# A signalled backup ends within 10 s of its signal whatever a host program does.
# In each row stand-ins over host programs run the real ones until their Nth
# call, and from then on never end (they ignore SIGTERM), or take 3 s a call
# ("slow"); SIGTERM reaches the job once a stand-in hangs or is slow, or during
# the copy, before the end steps call it. However many exports the job mounted
# (the machine "tri" has a disk on each of three, "oct" on each of eight), no
# program but an unmount starts after the signal: the re-check and the mount
# step stop at the test under way, no test follows a failed mount try (its folder,
# which the cut try may have mounted, is released), and no further mount is tried. The unmounts of a signalled job run side by side, the
# one under way when the signal came included: a hanging one leaves each folder
# mounted, and the log names each; after any other hanging program the end steps
# still unmount. A signal after the final state (at the ordinary end's unmounts)
# leaves the job complete and is logged. The guard rows run the real programs: a
# job that completes, and one signalled during its copy, both unmount, for one
# export and for three.
# ROWS="name ..." runs only those rows.
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

lab_setup_env
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-7 --name db --disk 4M >/dev/null
labctl write --vm vm-7 --disk 2000 --area 0:1M >/dev/null
labctl create-vm --vm vm-8 --name tri --disk 4M --disk 1M --disk 1M \
  --disk-path "[ds1] tri/tri.vmdk" --disk-path "[ds2] tri/tri.vmdk" --disk-path "[ds3] tri/tri.vmdk" >/dev/null
labctl write --vm vm-8 --disk 2000 --area 0:1M >/dev/null
oct_disks=()
for n in 1 2 3 4 5 6 7 8; do oct_disks+=(--disk 1M --disk-path "[ds$n] oct/oct.vmdk"); done
labctl create-vm --vm vm-9 --name oct "${oct_disks[@]}" >/dev/null
declare -A snaps=([db]=$(labctl snapshot --vm vm-7 | lab_json 'd["snapshotId"]')
  [tri]=$(labctl snapshot --vm vm-8 | lab_json 'd["snapshotId"]')
  [oct]=$(labctl snapshot --vm vm-9 | lab_json 'd["snapshotId"]'))
declare -A vms=([db]=vm-7 [tri]=vm-8 [oct]=vm-9)
lab_start_services
export_dir=$(lab_export_dir)
mkdir -p "$FERROW_LAB_EXPORTS/nfs2.lab/backup"
for n in 3 4 5 6 7 8; do mkdir -p "$(dirname "$export_dir")/backup$n"; done
# The job of machine $1: "tri" with its three datastores on three exports, "oct"
# with its eight on eight.
run_machine() {
  local opts=() n
  case $1 in
    tri) opts=(--ds-share ds2=nfs2.lab:/backup --ds-share ds3=nfs1.lab:/backup3) ;;
    oct)
      opts=(--ds-share ds2=nfs2.lab:/backup)
      for n in 3 4 5 6 7 8; do opts+=(--ds-share "ds$n=nfs1.lab:/backup$n"); done
      ;;
  esac
  start_job "${vms[$1]}" "$1" "${snaps[$1]}" "${opts[@]+"${opts[@]}"}"
}
export FERROW_MOUNT_LOG="$LAB_WORK/mount.log"
hold="$LAB_WORK/hold"
hung="$LAB_WORK/hung.pids"

# Ends the stand-ins that still hang (the runner of a failed row left them).
end_hung() {
  local pid
  for pid in $(cat "$hung" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$hung"
}
trap 'rc=$?; rm -f "$hold"; end_hung; set +e; (exit $rc); cleanup' EXIT

# The host programs as the job finds them (mount, mountpoint and umount in the
# first of the tool folders that has them, hostid at its fixed path), and a copy
# of each to run for the calls before the hanging one.
declare -A target
for p in mount mountpoint umount; do
  for d in /bin /usr/bin /sbin /usr/local/bin; do
    if [ -f "$d/$p" ] && [ -x "$d/$p" ]; then
      target[$p]=$(readlink -f "$d/$p")
      break
    fi
  done
  [ -n "${target[$p]:-}" ] || fail "no $p program"
done
target[hostid]=/usr/bin/hostid
for p in "${!target[@]}"; do cp "${target[$p]}" "$LAB_WORK/real-$p"; done

# stand_in PROGRAM N [slow]: binds a stand-in over PROGRAM that counts its calls in
# $LAB_WORK/calls.PROGRAM and from call N on hangs, or ("slow") takes 3 s before
# it runs the real program.
stand_in() {
  local then
  if [ "${3:-}" = slow ]; then
    then="sleep 3; exec \"$LAB_WORK/real-$1\" \"\$@\""
  else
    then="trap '' TERM; exec sleep 600"
  fi
  rm -f "$LAB_WORK/calls.$1"
  cat >"$LAB_WORK/$1" <<EOF
#!/bin/sh
echo x >>"$LAB_WORK/calls.$1"
[ "\$(wc -l <"$LAB_WORK/calls.$1")" -lt $2 ] && exec "$LAB_WORK/real-$1" "\$@"
echo \$\$ >>"$hung"
$then
EOF
  chmod 0755 "$LAB_WORK/$1"
  bind_over "$LAB_WORK/$1" "${target[$1]}"
}
# Takes the stand-in away again (umount itself may be the stand-in).
real_program() {
  $LAB_PY -c 'import ctypes, sys; sys.exit(ctypes.CDLL(None).umount2(sys.argv[1].encode(), 2))' "${target[$1]}" ||
    fail "could not unbind the stand-in over ${target[$1]}"
}
calls() { if [ -f "$LAB_WORK/calls.$1" ]; then wc -l <"$LAB_WORK/calls.$1"; else echo 0; fi; }
mounts_tried() { if [ -f "$FERROW_MOUNT_LOG" ]; then wc -l <"$FERROW_MOUNT_LOG"; else echo 0; fi; }
mounted() { awk '{print $5}' /proc/self/mountinfo | grep -q '^/helvorkelpra/'; }
marked() { find "$FERROW_LAB_EXPORTS" -name '.vm-*' | grep -q .; }

# The copy of the first disk holds its first read while $hold exists.
hold_copy() {
  : >"$hold"
  echo "{\"rules\": [{\"op\": \"read\", \"holdWhile\": \"$hold\", \"log\": \"info\", \"text\": \"read held\"}]}" \
    >"$LAB_WORK/faults.json"
}
no_hold() { echo '{"rules": []}' >"$LAB_WORK/faults.json"; }

# signal_job WHEN: SIGTERM once a stand-in hangs or is slow ("hung") or during the
# copy ("copy", which is then let go); the job must end within 10 s of it. Sets
# took (the seconds it took).
signal_job() {
  if [ "$1" = copy ]; then
    await "the held read" grep -qs 'read held' "$log"
  else
    await "the hanging program" test -s "$hung"
  fi
  local t0
  t0=$(date +%s.%N)
  kill -TERM "$job_pid"
  rm -f "$hold"
  job_ends 10 "SIGTERM ($row)"
  took=$(echo "$(date +%s.%N) - $t0" | bc)
}

check_terminated() {
  [ "$rc" -eq 1 ] || fail "$row: exit $rc: $(cat "$LAB_WORK/job.out")"
  grep -q '(ebackup-terminated)$' "$LAB_WORK/job.out" || fail "$row: stdout: $(cat "$LAB_WORK/job.out")"
  grep -q '\[I\] A SIGTERM signal was received' "$log" || fail "$row: no signal line"
  grep -q '\[I\] The backup job is terminated.' "$log" || fail "$row: no terminated line"
  last=$(lab_status_docs "$job" | tail -n 1)
  [ "$(lab_json 'd["status"]' <<<"$last")" = terminated ] || fail "$row: last status: $last"
}

# The signal came after the final state: the job stays complete, and the signal
# has its one line.
check_completed() {
  [ "$rc" -eq 0 ] || fail "$row: exit $rc: $(cat "$LAB_WORK/job.out")"
  if grep -q 'A SIGTERM signal was received' "$log"; then fail "$row: the signal ended the job"; fi
  late='[I] Linux signal terminated was received after the final state of the backup job was posted; its outcome stays as it is.'
  [ "$(grep -cF "$late" "$log")" -eq 1 ] || fail "$row: not one line for the late signal"
  last=$(lab_status_docs "$job" | tail -n 1)
  [ "$(lab_json 'd["status"]' <<<"$last")" = complete ] || fail "$row: last status: $last"
}

# Rows: name, the stand-ins (PROGRAM:N[:slow],...), when SIGTERM comes, the mount
# calls expected, the machine, the calls each stand-in has had by the end
# (PROGRAM=COUNT,...), the job's outcome. The row "end-steps" leaves its folder
# mounted for the guards: it comes last.
rows=(
  "recheck mountpoint:2 hung 1 db mountpoint=2 terminated"
  "mount-time mountpoint:1 hung 0 db mountpoint=1 terminated"
  "start hostid:1 hung 0 db hostid=1 terminated"
  "slow-recheck mountpoint:9:slow hung 8 oct mountpoint=9 terminated"
  "mount-hangs mount:2,mountpoint:3,umount:1 hung 1 tri mount=2,mountpoint=2,umount=2 terminated"
  "end-unmounts umount:1 hung 3 tri umount=3 completed"
  "end-steps-3 umount:1 copy 3 tri umount=3 terminated"
  "end-steps umount:1 copy 1 db umount=1 terminated"
)
selected() { [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" $1 "* ]]; }

for r in "${rows[@]}"; do
  read -r row programs when tries machine want outcome <<<"$r"
  selected "$row" || continue
  rm -f "$FERROW_MOUNT_LOG"
  if [ "$when" = copy ]; then hold_copy; else no_hold; fi
  IFS=, read -r -a stand_ins <<<"$programs"
  for s in "${stand_ins[@]}"; do
    IFS=: read -r program nth mode <<<"$s"
    stand_in "$program" "$nth" "$mode"
  done
  run_machine "$machine"
  signal_job "$when"
  if [ "$outcome" = completed ]; then check_completed; else check_terminated; fi
  IFS=, read -r -a wants <<<"$want"
  for w in "${wants[@]}"; do
    [ "$(calls "${w%=*}")" -eq "${w#*=}" ] || fail "$row: ${w%=*} was called $(calls "${w%=*}") times, not ${w#*=}"
  done
  [ "$(mounts_tried)" -eq "$tries" ] || fail "$row: $(mounts_tried) mount calls: $(cat "$FERROW_MOUNT_LOG")"
  case $row in
    recheck | mount-time)
      grep -q "\[E\] Could not tell whether /helvorkelpra/.* is a mount point: signal: Killed" "$log" ||
        fail "$row: no line for the unanswered check"
      if grep -q 'Recheck found' "$log"; then fail "$row: the unanswered check read as not mounted"; fi
      ;;
    slow-recheck)
      grep -q "\[E\] Could not tell whether /helvorkelpra/.* is a mount point: signal: Terminated" "$log" ||
        fail "$row: no line for the check under way"
      ;;
    start)
      grep -q '\[E\] Failed to retrieve proxy server hostid (signal: Killed' "$log" || fail "$row: no hostid line"
      ;;
    mount-hangs)
      grep -q "\[I\] Command mount finished with error: signal: Killed, desc ()" "$log" || fail "$row: no line for the mount"
      ;;
    end-unmounts)
      # The unmount under way when the signal came was not awaited: the others
      # started beside it, before it was cut.
      first_cut=$(grep -n 'Command finished with status: (cut short' "$log" | head -n 1 | cut -d: -f1)
      [ "$(head -n "$first_cut" "$log" | grep -c '\[I\] Unmounting /helvorkelpra/')" -eq "$tries" ] ||
        fail "$row: the other unmounts waited for the one under way"
      ;;
  esac
  case $row in
    end-* | mount-hangs)
      grep -q '\[I\] Command finished with status: (cut short after 5s, the job is ending)' "$log" ||
        fail "$row: no line for the cut unmount"
      ;;
  esac
  for s in "${stand_ins[@]}"; do real_program "${s%%:*}"; done
  end_hung
  if marked; then fail "$row: marker left behind"; fi
  case "$row" in
    end-* | mount-hangs)
      # Every unmount hung: each folder stays mounted and is named as one that may.
      left=$(awk '$5 ~ /^\/helvorkelpra\// {print $5}' /proc/self/mountinfo | grep "_$job\$" | sort -u)
      [ "$(grep -c . <<<"$left")" -eq "$tries" ] || fail "$row: not the $tries mounts left: $left"
      for f in $left; do
        grep -qF "[W] Unmount of $f did not end; it may stay mounted" "$log" || fail "$row: $f left without a word"
      done
      if [ "$row" = end-steps ]; then
        left_job=$job
      else
        for f in $left; do umount -l "$f" && rmdir "$f"; done
      fi
      ;;
    *)
      if mounted; then fail "$row: mount left behind: $(grep /helvorkelpra/ /proc/self/mountinfo)"; fi
      ;;
  esac
  echo "row $row: ok, ended $took s after SIGTERM"
done

# ---- Guards with the real programs, for each machine: a job completes (for "db",
# a process of the job whose unmount was cut, when that row ran: it finds the
# folder mounted and uses it), then one is signalled during its copy; both unmount.
for machine in db tri; do
  row="guard $machine"
  selected guard || continue
  no_hold
  [ "$machine" != db ] || [ -z "${left_job:-}" ] || LAB_JOB_ID=$((left_job - 1))
  run_machine "$machine"
  job_ends 60 "its start"
  [ "$rc" -eq 0 ] || fail "$row: exit $rc: $(cat "$LAB_WORK/job.out")"
  # The process of the job whose unmount was cut shares this log: only what this one wrote.
  this_log=$(sed -n '/cmdline: .*pid: '"$(grep -o 'pid: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"'$/,$p' "$log")
  if [ "$machine" = db ] && [ -n "${left_job:-}" ]; then
    grep -q '\[I\] Mountpoint /helvorkelpra/.*_'"$left_job"' is already mounted$' <<<"$this_log" ||
      fail "$row: the mount left was not found"
    if grep -q "Calling 'mount" <<<"$this_log"; then fail "$row: mounted again"; fi
  fi
  grep -q '\[I\] Unmounting /helvorkelpra/' <<<"$this_log" || fail "$row: no unmount"
  if mounted; then fail "$row: mount left behind"; fi
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$row: folder left behind: $(ls -A /helvorkelpra)"

  row="guard $machine signalled"
  hold_copy
  run_machine "$machine"
  signal_job copy
  check_terminated
  grep -q '\[I\] Unmounting /helvorkelpra/' "$log" || fail "$row: no unmount"
  if grep -q 'cut short' "$log"; then fail "$row: a program was cut"; fi
  if mounted; then fail "$row: mount left behind"; fi
  [ -z "$(ls -A /helvorkelpra)" ] || fail "$row: folder left behind: $(ls -A /helvorkelpra)"
  if marked; then fail "$row: marker left behind"; fi
  echo "$row: ok"
done
echo "hanging programs: ok"
