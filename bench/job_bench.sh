#!/usr/bin/env bash
# The backup job's own costs on the lab: a base and then an incremental backup
# of a virtual machine with one disk holding DATA_GIB of data.
#
#   bench/job_bench.sh          (as root: the lab runs in private namespaces)
#
# Builds the program (release) into BUILD_DIR, then inside the namespace harness
# (tests/harness/netns-run.sh) sets up the lab as scripts/demo.sh does: a disk of
# 4 x DATA_GIB with DATA_GIB of random data in 2 MiB extents every 8 MiB, the
# vSphere simulator, the status service, and the NFS export nfs1.lab:/backup in
# a folder under BENCH_PARENT (a real file system, so that the saved disk's close
# flushes to a device). Runs the base job, changes 1% of the data in 256 KiB
# areas, runs the incremental job, and prints for each job, from the job's log
# and the wall clock around the program:
#   before first block   program start to the disk's start ("Start to back up disk")
#   copy                 the disk's start to its success line, and MB/s over it
#   after last block     the disk's success line to the program's exit (closing
#                        and flushing the disk, checking it, metadata, unmount)
#   peak RSS             from /usr/bin/time -v
#   bytes copied         the job's processed bytes
# plus the parts of these that are the simulator's changed-area answers and the
# close of the saved disk (its flush). The machine's load is printed too.
#
# Environment: BUILD_DIR (default build-bench), BENCH_PARENT (default /var/tmp;
# needs about 3 x DATA_GIB), DATA_GIB (2), PAGE_BYTES (bytes of the disk that one
# changed-area answer covers, default the lab's 64M), BUFFER_SECTORS (the transfer block,
# default: the program's), MD5=1 (the job computes the digest), KEEP_LAB=1 (keep the
# lab folder, with the jobs' logs), JOBS (build jobs, 3).
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "job_bench: please run as root (the lab needs private mount and network namespaces)." >&2
    exit 1
  fi
  cd "$SRC"
  source bench/bench-lib.bash
  BUILD_DIR=${BUILD_DIR:-build-bench}
  bench_build ferrow vixDiskLib
  bench_need /usr/bin/time time || { echo "job_bench: /usr/bin/time is missing" >&2; exit 1; }
  BUILD=$SRC/$BUILD_DIR
  case "$BUILD_DIR" in /*) BUILD=$BUILD_DIR ;; esac
  export FERROW_SOURCE_DIR=$SRC FERROW_BINARY_DIR=$BUILD FERROW_BIN=$BUILD/bin/ferrow
  exec bash "$SRC/tests/harness/netns-run.sh" --export nfs1.lab:/backup -- bash "$SRC/bench/job_bench.sh" --inside
fi

cd "$SRC"
source bench/bench-lib.bash
DATA_GIB=${DATA_GIB:-2}
LAB_WORK=$(mktemp -d "${BENCH_PARENT:-/var/tmp}/ferrow-job-bench.XXXXXX")
source lab/demo-lib.sh
cleanup() {
  lab_stop_services
  if [ "${KEEP_LAB:-0}" = 1 ]; then echo "lab kept in $LAB_WORK"; else rm -rf "$LAB_WORK"; fi
}
trap cleanup EXIT
# The export on a real file system rather than the harness's memory-backed one.
export FERROW_LAB_EXPORTS=$LAB_WORK/exports
mkdir -p "$(lab_export_dir)"

lab_setup_env
if [ -n "${BUFFER_SECTORS:-}" ]; then echo "bufferSectors=$BUFFER_SECTORS" >>"$LAB_WORK/etc/ferrow.conf"; fi
EXTENTS=$((DATA_GIB * 512))  # 2 MiB each
labctl init --datastore-root "$LAB_WORK/ds" ${PAGE_BYTES:+--page-bytes "$PAGE_BYTES"} >/dev/null
labctl create-vm --vm vm-1 --name big --disk "$((DATA_GIB * 4))G" >/dev/null
areas=()
for ((i = 0; i < EXTENTS; i++)); do areas+=(--area "$((i * 8))M:2M"); done
echo "writing $DATA_GIB GiB of data into the lab disk ..."
labctl write --vm vm-1 --disk 2000 "${areas[@]}" >/dev/null
snap1=$(labctl snapshot --vm vm-1 | lab_json 'd["snapshotId"]')
lab_start_services

# run_job NAME SPEC: runs the program on a job file and prints its figures.
run_job() {
  local name=$1 spec=$2 t0 t1 rc=0
  if [ "${MD5:-0}" = 1 ]; then
    lab_json 'json.dumps(dict(d, computeDataMD5=True))' <"$spec" >"$spec.new" && mv "$spec.new" "$spec"
  fi
  pages=$(cat "$LAB_WORK/lab/sim-requests.jsonl" 2>/dev/null | grep -c '"QueryChangedDiskAreas"' || true)
  sync
  t0=$(bench_now)
  /usr/bin/time -v -o "$LAB_WORK/$name.time" "$FERROW_BIN" "$spec" >"$LAB_WORK/$name.out" 2>&1 || rc=$?
  t1=$(bench_now)
  if [ "$rc" -ne 0 ]; then
    echo "$name: the job failed (exit $rc): $(cat "$LAB_WORK/$name.out")" >&2
    tail -n 30 "$(lab_job_log vm-1 big)" >&2
    exit 1
  fi
  $LAB_PY - "$name" "$t0" "$t1" "$(lab_job_log vm-1 big)" "$LAB_WORK/$name.time" \
    "$(lab_export_dir)/big/backupMetadata.json" "$LAB_WORK/lab/sim-requests.jsonl" "$pages" <<'EOF'
import datetime, json, re, sys
name, t0, t1, log, timefile, metadata, requests, pages_before = sys.argv[1:]
t0, t1 = float(t0), float(t1)
def stamp(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()
first = last = close = query = None
asked = None
for line in open(log, encoding="utf-8", errors="replace"):
    if asked is not None and query is None:
        query = stamp(line) - asked  # the line after the changed-area query
    if "] Effective prevChangeId is " in line:
        asked = stamp(line)
    if first is None and "] Start to back up disk " in line:
        first = stamp(line)
    elif " was backed up successfully." in line:
        last = stamp(line)
    elif "(read-write)" in line and " was closed successfully. Time: " in line:
        close = re.search(r"Time: \d+ secs \((.*)\)$", line.rstrip()).group(1)
rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(timefile).read()).group(1)
copied = json.load(open(metadata))["processedBytes"]
pages = sum(1 for l in open(requests) if '"QueryChangedDiskAreas"' in l) - int(pages_before)
copy = last - first
print("%s job:" % name)
print("  before first block %7.3f s  (of which the changed-area query, %d page%s from the simulator: %.3f s)"
      % (first - t0, pages, "" if pages == 1 else "s", query))
print("  copy               %7.3f s  %8.1f MB/s" % (copy, copied / copy / 1e6 if copy > 0 else 0))
print("  after last block   %7.3f s  (the saved disk's close and flush: %s)" % (t1 - last, close))
print("  overhead           %7.3f s  (before first block + after last block; whole job %.3f s)"
      % (first - t0 + t1 - last, t1 - t0))
print("  peak RSS           %7d MiB" % (int(rss) // 1024))
print("  bytes copied       %d" % copied)
EOF
}

echo "lab: one disk of $((DATA_GIB * 4)) GiB, $DATA_GIB GiB of data in $EXTENTS extents; the log's times have millisecond steps"
bench_load
lab_job_spec "$LAB_WORK/base.json" vm-1 "$snap1"
run_job base "$LAB_WORK/base.json"

# 1% of the data changes, in 256 KiB areas spread over the data.
CHANGES=$((EXTENTS * 8 / 100))
changes=()
for ((i = 0; i < CHANGES; i++)); do changes+=(--area "$((i * EXTENTS / CHANGES * 8192 + 512))K:256K"); done
labctl write --vm vm-1 --disk 2000 --seed 2 "${changes[@]}" >/dev/null
snap2=$(labctl snapshot --vm vm-1 | lab_json 'd["snapshotId"]')
lab_job_spec "$LAB_WORK/incr.json" vm-1 "$snap2" --prev-change-id old-change-id
run_job incremental "$LAB_WORK/incr.json"
bench_load
