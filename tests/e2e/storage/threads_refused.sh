#!/usr/bin/env bash
# Also labels: backup
# The system refuses the job every new thread and process (a pids cgroup whose
# limit is below what the job holds) from its copy on; SIGTERM then sends it to
# its end steps, whose unmounts run side by side once signalled. An unmount
# whose task cannot be started runs on the main flow, its program cannot be
# started either: the job does not abort, it ends as a signalled job ends, and
# each folder, left mounted, is named as one that may stay mounted. Needs a
# writable pids cgroup (version 1, or version 2 with the pids controller): without
# one the scenario says so, runs nothing and reports a skip (exit 77).
set -euo pipefail
source "$FERROW_SOURCE_DIR/tests/e2e/backup/scenario.bash" "$@"

# A new pids cgroup: $cg, with its process list and limit files.
cg=
for root in /sys/fs/cgroup/pids /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [ -e "$root/cgroup.procs" ] || continue
  [ -e "$root/pids.max" ] || [ "$root" = /sys/fs/cgroup/pids ] ||
    grep -qw pids "$root/cgroup.subtree_control" 2>/dev/null || continue
  if mkdir "$root/ferrow-threads-$$" 2>/dev/null; then
    if [ -e "$root/ferrow-threads-$$/pids.max" ]; then
      cg="$root/ferrow-threads-$$"
      break
    fi
    rmdir "$root/ferrow-threads-$$"
  fi
done
if [ -z "$cg" ]; then
  echo "threads refused: no writable pids cgroup here, skipped"
  exit 77
fi

lab_setup_env
echo "standin.faultFile = $LAB_WORK/faults.json" >>"$VDDK_CONFIG_FILE"
labctl init --datastore-root "$LAB_WORK/ds" >/dev/null
labctl create-vm --vm vm-8 --name tri --disk 4M --disk 1M --disk 1M \
  --disk-path "[ds1] tri/tri.vmdk" --disk-path "[ds2] tri/tri.vmdk" --disk-path "[ds3] tri/tri.vmdk" >/dev/null
labctl write --vm vm-8 --disk 2000 --area 0:1M >/dev/null
snap=$(labctl snapshot --vm vm-8 | lab_json 'd["snapshotId"]')
lab_start_services
export_dir=$(lab_export_dir)
mkdir -p "$(dirname "$export_dir")/backup3" "$FERROW_LAB_EXPORTS/nfs2.lab/backup"
hold="$LAB_WORK/hold"
trap 'rc=$?; rm -f "$hold"; set +e; [ -z "$job_pid" ] || kill -KILL "$job_pid"; sleep 0.2; rmdir "$cg"; (exit $rc); cleanup' EXIT

# The copy of the first disk holds its first read while $hold exists.
: >"$hold"
echo "{\"rules\": [{\"op\": \"read\", \"holdWhile\": \"$hold\", \"log\": \"info\", \"text\": \"read held\"}]}" \
  >"$LAB_WORK/faults.json"
start_job vm-8 tri "$snap" --ds-share ds2=nfs2.lab:/backup --ds-share ds3=nfs1.lab:/backup3
await "the held read" grep -qs 'read held' "$log"
echo "$job_pid" >"$cg/cgroup.procs"
echo 1 >"$cg/pids.max"
kill -TERM "$job_pid"
rm -f "$hold"
job_ends 30 "SIGTERM"
echo max >"$cg/pids.max"

[ "$rc" -eq 1 ] || fail "exit $rc: $(cat "$LAB_WORK/job.out")"
if grep -q 'terminate called' "$LAB_WORK/job.out"; then fail "aborted: $(cat "$LAB_WORK/job.out")"; fi
grep -q '(ebackup-terminated)$' "$LAB_WORK/job.out" || fail "stdout: $(cat "$LAB_WORK/job.out")"
grep -q '\[I\] The backup job is terminated.' "$log" || fail "no terminated line"
left=$(awk '$5 ~ /^\/helvorkelpra\// {print $5}' /proc/self/mountinfo | grep "_$job\$" | sort -u)
[ "$(grep -c . <<<"$left")" -eq 3 ] || fail "not the 3 mounts left: $left"
for f in $left; do
  grep -qF "[I] The unmount of $f could not get a task of its own" "$log" || fail "$f: no line for the task"
  grep -qF "[W] Unmount of $f did not end; it may stay mounted" "$log" || fail "$f left without a word"
  umount -l "$f" && rmdir "$f"
done
echo "threads refused: ok"
