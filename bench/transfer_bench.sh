#!/usr/bin/env bash
# Throughput of the disk transfer pipeline against the best peers.
#
#   bench/transfer_bench.sh          (as root: drops the page cache, installs nbdcopy)
#
# Makes a sparse flat disk (default 4 GiB, half of it random data in scattered
# extents) on a stand-in datastore, plus a file holding just that data, and
# copies the allocated areas RUNS times with each contender, first with a warm
# page cache (the source cached, earlier writes synced before each run), then
# with a cold one (dropped before each run):
#   pipeline              the backup's reader and writer tasks (server connection
#                         to the datastore, local destination disk), BLOCK sectors
#   pipeline+md5          the same with the MD5 digest (checked against md5sum's)
#   pipeline big blocks   the same with BIG_BLOCK sectors (2 MiB)
#   cp --sparse=always    of the flat file
#   qemu-img convert      -f raw -O raw -W -m 16, of the flat file
#   nbdcopy               of the flat file (Debian's libnbd-bin)
#   md5sum                of the data file: the bytes that the digest covers
# These rows end with the data in the page cache, so the pipeline's rows leave
# out the close of the written disk (which flushes it to stable storage) and run
# with the stand-in's early write-out off (standin.writeBack = off), as the peers
# start none either. The
# "to durable storage" rows (warm source) count that close, against cp and
# qemu-img each followed by `sync` of the copy and its folder, and
# `nbdcopy --flush` followed by `sync` of the folder.
# Prints the median MB/s (allocated bytes per wall second, 10^6 bytes) of each,
# the pipeline's peak memory, the ratios (peer's time over the pipeline's: above
# 1 the pipeline is faster) and the machine's load.
#
# Environment: BUILD_DIR (default build-bench), BENCH_PARENT (where the work
# folder is made and removed again, default /var/tmp; needs about 3 times the
# allocated bytes), CAPACITY_GIB (4), RUNS (3), BLOCK (256), BIG_BLOCK (4096),
# MODES ("warm cold durable"), JOBS (build jobs, 3).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source bench/bench-lib.bash
BUILD_DIR=${BUILD_DIR:-build-bench}
CAPACITY_GIB=${CAPACITY_GIB:-4}
RUNS=${RUNS:-3}
BLOCK=${BLOCK:-256}
BIG_BLOCK=${BIG_BLOCK:-4096}
MODES=${MODES:-warm cold durable}
BENCH_DIR=$(mktemp -d "${BENCH_PARENT:-/var/tmp}/ferrow-transfer-bench.XXXXXX")
trap 'rm -rf "$BENCH_DIR"' EXIT

bench_build transfer_bench vixDiskLib
DRIVER=$ROOT/$BUILD_DIR/bin/transfer_bench
[[ -x $DRIVER ]] || { echo "no $DRIVER (is bench/transfer.cmake included?)" >&2; exit 1; }
HAVE_QEMU=1 HAVE_NBDCOPY=1
bench_need qemu-img qemu-utils || { HAVE_QEMU=0; echo "note: no qemu-img here; its rows are left out"; }
bench_need nbdcopy libnbd-bin || { HAVE_NBDCOPY=0; echo "note: no nbdcopy here; its rows are left out"; }

export VDDK_HOME=$ROOT/$BUILD_DIR/vddk
export VDDK_CONFIG_FILE=$BENCH_DIR/vddk.conf
DS=$BENCH_DIR/datastore
DATA=$BENCH_DIR/data.bin
echo "standin.datastoreRoot = $DS" >"$VDDK_CONFIG_FILE"
python3 bench/transfer_mkdisk.py "$DS/ds/vm" --capacity-gib "$CAPACITY_GIB" --data-file "$DATA" >/dev/null
SRC_FLAT=$DS/ds/vm/src-flat.vmdk
AREAS=$DS/ds/vm/src.areas
ALLOCATED=$(awk '{n += $2} END {print n}' "$AREAS")
CAPACITY=$(stat -c %s "$SRC_FLAT")
OUT=$BENCH_DIR/out
mkdir -p "$OUT"
WANT_MD5=$(md5sum "$DATA" | cut -d' ' -f1)

# ---- The contenders: each copies into $OUT (made empty before every run).
new_dst_disk() {
  truncate -s "$CAPACITY" "$OUT/dst-flat.vmdk"
  sed 's/"src-flat.vmdk"/"dst-flat.vmdk"/' "$DS/ds/vm/src.vmdk" >"$OUT/dst.vmdk"
}
pipeline() {
  "$DRIVER" --src "[ds] vm/src.vmdk" --dst "$OUT/dst.vmdk" --areas "$AREAS" "$@" >"$BENCH_DIR/driver.out" \
    2>"$BENCH_DIR/driver.err" || { cat "$BENCH_DIR/driver.err" >&2; exit 1; }
}
c_pipeline() { pipeline --block "$BLOCK"; }
c_pipeline_md5() { pipeline --block "$BLOCK" --md5; }
c_pipeline_big() { pipeline --block "$BIG_BLOCK"; }
c_cp() { cp --sparse=always "$SRC_FLAT" "$OUT/copy.raw"; }
c_qemu() { qemu-img convert -f raw -O raw -W -m 16 "$SRC_FLAT" "$OUT/copy.raw"; }
c_nbdcopy() { nbdcopy "$SRC_FLAT" "$OUT/copy.raw"; }
c_md5sum() { md5sum "$DATA" >"$BENCH_DIR/md5sum.out"; }
c_cp_sync() { c_cp && sync "$OUT/copy.raw" "$OUT"; }
c_qemu_sync() { c_qemu && sync "$OUT/copy.raw" "$OUT"; }
c_nbdcopy_flush() { nbdcopy --flush "$SRC_FLAT" "$OUT/copy.raw" && sync "$OUT"; }

# name|function|what it writes (dst: a destination disk, copy: a raw copy, -: nothing)
ROWS=("pipeline|c_pipeline|dst" "pipeline+md5|c_pipeline_md5|dst" "pipeline big blocks|c_pipeline_big|dst"
  "cp --sparse=always|c_cp|copy")
DURABLE_ROWS=("pipeline, flushing close|c_pipeline|dst" "cp + sync|c_cp_sync|copy")
if ((HAVE_QEMU)); then
  ROWS+=("qemu-img convert|c_qemu|copy")
  DURABLE_ROWS+=("qemu-img + sync|c_qemu_sync|copy")
fi
if ((HAVE_NBDCOPY)); then
  ROWS+=("nbdcopy|c_nbdcopy|copy")
  DURABLE_ROWS+=("nbdcopy --flush|c_nbdcopy_flush|copy")
fi
ROWS+=("md5sum|c_md5sum|-")

field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' "$BENCH_DIR/driver.out"; }
mbps() { echo "$ALLOCATED / $1 / 1000000" | bc -l | xargs printf '%.1f'; }

declare -A MEDIAN CHECKED
# run_row MODE NAME FUNCTION WRITES: RUNS timed runs, the median kept in MEDIAN[MODE/NAME].
run_row() {
  local mode=$1 name=$2 fn=$3 writes=$4 times=() rss=0 t0 t1 secs
  for ((i = 0; i < RUNS; i++)); do
    rm -f "$OUT"/*
    [[ $writes == dst ]] && new_dst_disk
    if [[ $mode == cold ]]; then bench_drop_caches; else sync; fi
    t0=$(bench_now)
    "$fn"
    t1=$(bench_now)
    secs=$(echo "$t1 - $t0" | bc -l)
    if [[ $fn == c_pipeline* ]]; then
      # Outside the durable rows the flush of the written disk's close is left out.
      [[ $mode != durable ]] && secs=$(echo "$secs - $(field close_seconds)" | bc -l)
      local r
      r=$(field max_rss_kib)
      if ((r > rss)); then rss=$r; fi
      if [[ $fn == c_pipeline_md5 && $(field md5) != "$WANT_MD5" ]]; then
        echo "$name: digest $(field md5) differs from md5sum's $WANT_MD5" >&2
        exit 1
      fi
    fi
    times+=("$secs")
    # Each contender's copy must be exact (checked once: comparing costs as much as copying).
    if [[ $writes != - && -z ${CHECKED[$fn]:-} ]]; then
      local copy=$OUT/copy.raw
      [[ $writes == dst ]] && copy=$OUT/dst-flat.vmdk
      cmp "$SRC_FLAT" "$copy" || { echo "$name: the copy differs from the source" >&2; exit 1; }
      CHECKED[$fn]=1
    fi
  done
  rm -f "$OUT"/*
  MEDIAN[$mode/$name]=$(printf '%s\n' "${times[@]}" | bench_median)
  printf '  %-26s median %7.3f s %8s MB/s' "$name" "${MEDIAN[$mode/$name]}" "$(mbps "${MEDIAN[$mode/$name]}")"
  if ((rss > 0)); then printf '  peak RSS %4d MiB' $((rss / 1024)); fi
  printf '   (runs: %s)\n' "$(printf '%.3f ' "${times[@]}")"
}

# ratio MODE A B [GOAL [LABEL]]: A's speed over B's (B's time over A's); LABEL names B.
ratio() {
  local r
  r=$(echo "${MEDIAN[$1/$3]} / ${MEDIAN[$1/$2]}" | bc -l)
  printf '  %-26s / %-34s %5.2f%s\n' "$2" "${5:-$3}" "$r" "${4:+   (goal: at least $4)}"
}
fastest_peer() {  # fastest_peer MODE ROW...: the row with the shortest median
  local mode=$1 best=
  shift
  for row in "$@"; do
    if [[ -z $best ]] || (($(echo "${MEDIAN[$mode/$row]} < ${MEDIAN[$mode/$best]}" | bc -l))); then best=$row; fi
  done
  echo "$best"
}

printf 'disk: %s bytes capacity, %s bytes allocated in %s extents; blocks of %s and %s sectors; %s runs each\n' \
  "$CAPACITY" "$ALLOCATED" "$(wc -l <"$AREAS")" "$BLOCK" "$BIG_BLOCK" "$RUNS"
printf 'the pipeline holds at most 64 MiB of queued blocks plus two blocks (%s MiB with %s-sector blocks)\n' \
  $(( (67108864 / (BLOCK * 512) + 2) * BLOCK * 512 / 1048576 )) "$BLOCK"
bench_load
for mode in $MODES; do
  rows=("${ROWS[@]}")
  case $mode in
    warm) cat "$SRC_FLAT" "$DATA" >/dev/null ;;
    cold)
      if ! bench_drop_caches; then
        echo "cold: this host does not let the page cache be dropped; cold runs left out"
        continue
      fi
      ;;
    durable)
      rows=("${DURABLE_ROWS[@]}")
      cat "$SRC_FLAT" >/dev/null
      ;;
    *) echo "unknown mode $mode (warm, cold, durable)" >&2; exit 2 ;;
  esac
  case $mode in
    warm) echo "warm page cache (source cached, earlier writes synced before each run):" ;;
    cold) echo "cold page cache (dropped before each run):" ;;
    durable) echo "to durable storage (warm source; each run ends once its copy is on stable storage):" ;;
  esac
  # Only the durable rows let the stand-in start the write-out while it writes.
  {
    echo "standin.datastoreRoot = $DS"
    [[ $mode == durable ]] || echo "standin.writeBack = off"
  } >"$VDDK_CONFIG_FILE"
  peers=()
  for row in "${rows[@]}"; do
    IFS='|' read -r name fn writes <<<"$row"
    run_row "$mode" "$name" "$fn" "$writes"
    if [[ $fn != c_pipeline* && $fn != c_md5sum ]]; then peers+=("$name"); fi
  done
  main=${rows[0]%%|*}
  goal=
  if [[ $mode == warm ]]; then goal=1.0; fi
  echo "  ratios, A / B: A's speed over B's (B's time over A's):"
  for peer in "${peers[@]}"; do ratio "$mode" "$main" "$peer"; done
  best=$(fastest_peer "$mode" "${peers[@]}")
  ratio "$mode" "$main" "$best" "$goal" "the fastest peer ($best)"
  if [[ $mode != durable ]]; then
    ratio "$mode" pipeline+md5 md5sum 0.95
    ratio "$mode" "pipeline big blocks" pipeline "$goal"
  fi
done
bench_load
