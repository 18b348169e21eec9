#!/usr/bin/env bash
# Throughput of the disk transfer pipeline against cp and qemu-img.
#
# Makes a sparse flat disk (default 4 GiB, half of it random data in scattered
# extents) on a stand-in datastore, then copies its allocated areas several times
# each: through the backup pipeline (server connection to the datastore, local
# destination disk) without and with the MD5 digest, with `cp --sparse=always`
# and with `qemu-img convert -O raw`. Prints the median MB/s (allocated bytes per
# wall second, 10^6 bytes) of each and the pipeline's ratio to each peer. The page
# cache is dropped and dirty data synced before every run when this host allows
# it (else the runs are warm-cache, and the script says so). No run syncs its
# own output: every contender leaves its writes in the page cache alike.
#
# Environment: BUILD_DIR (default build-bench), BENCH_PARENT (where the work
# folder is made and removed again, default /var/tmp; needs twice the allocated
# bytes plus the cp and qemu-img copies),
# CAPACITY_GIB (4), RUNS (5), BLOCK (256 sectors), WARM=1 (keep the page cache:
# measures the copying itself rather than the device).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build-bench}
CAPACITY_GIB=${CAPACITY_GIB:-4}
RUNS=${RUNS:-5}
BLOCK=${BLOCK:-256}
BENCH_DIR=$(mktemp -d "${BENCH_PARENT:-/var/tmp}/ferrow-transfer-bench.XXXXXX")
trap 'rm -rf "$BENCH_DIR"' EXIT

echo "building into $BUILD_DIR ..."
BUILD_LOG=$(mktemp)
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DFERROW_BENCH=ON &&
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target transfer_bench vixDiskLib; } >"$BUILD_LOG" 2>&1; then
  tail -40 "$BUILD_LOG" >&2
  exit 1
fi
rm -f "$BUILD_LOG"
DRIVER=$ROOT/$BUILD_DIR/bin/transfer_bench
[[ -x $DRIVER ]] || { echo "no $DRIVER (is bench/transfer.cmake included?)" >&2; exit 1; }

export VDDK_HOME=$ROOT/$BUILD_DIR/vddk
export VDDK_CONFIG_FILE=$BENCH_DIR/vddk.conf
DS=$BENCH_DIR/datastore
echo "standin.datastoreRoot = $DS" >"$VDDK_CONFIG_FILE"
python3 bench/transfer_mkdisk.py "$DS/ds/vm" --capacity-gib "$CAPACITY_GIB"
SRC_FLAT=$DS/ds/vm/src-flat.vmdk
AREAS=$DS/ds/vm/src.areas
ALLOCATED=$(awk '{n += $2} END {print n}' "$AREAS")
CAPACITY=$(stat -c %s "$SRC_FLAT")
OUT=$BENCH_DIR/out
mkdir -p "$OUT"

COLD=$([[ ${WARM:-0} == 1 ]] && echo 0 || echo 1)
drop_caches() {
  sync
  if [[ $COLD == 1 ]] && ! (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    COLD=0
    echo "note: cannot drop the page cache here; the runs are warm-cache"
  fi
}

# A fresh destination disk: an empty sparse flat file of the source's capacity.
new_dst_disk() {
  rm -f "$OUT"/*
  truncate -s "$CAPACITY" "$OUT/dst-flat.vmdk"
  sed 's/"src-flat.vmdk"/"dst-flat.vmdk"/' "$DS/ds/vm/src.vmdk" >"$OUT/dst.vmdk"
}

# Runs "$@" once after dropping the cache and prints its wall seconds.
timed() {
  drop_caches
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() {
  sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
mbps() { echo "$ALLOCATED / $1 / 1000000" | bc -l | xargs printf '%.1f'; }

declare -A MEDIAN
run_case() {
  local name=$1 prepare=$2 check=$3
  shift 3
  local times=()
  for ((i = 0; i < RUNS; i++)); do
    $prepare
    times+=("$(timed "$@")")
    # The copy must be exact (first run only: comparing costs as much as copying).
    if ((i == 0)); then
      cmp "$SRC_FLAT" "$check" || { echo "$name: copy differs from the source" >&2; exit 1; }
    fi
  done
  MEDIAN[$name]=$(printf '%s\n' "${times[@]}" | median)
  printf '%-22s median %8.3f s  %8s MB/s   (runs: %s)\n' "$name" "${MEDIAN[$name]}" \
    "$(mbps "${MEDIAN[$name]}")" "${times[*]}"
}
clear_out() { rm -f "$OUT"/*; }

printf 'disk: %s bytes capacity, %s bytes allocated in %s extents; block %s sectors; %s runs each\n' \
  "$CAPACITY" "$ALLOCATED" "$(wc -l <"$AREAS")" "$BLOCK" "$RUNS"
run_case pipeline new_dst_disk "$OUT/dst-flat.vmdk" \
  "$DRIVER" --src "[ds] vm/src.vmdk" --dst "$OUT/dst.vmdk" --areas "$AREAS" --block "$BLOCK"
run_case pipeline+md5 new_dst_disk "$OUT/dst-flat.vmdk" \
  "$DRIVER" --src "[ds] vm/src.vmdk" --dst "$OUT/dst.vmdk" --areas "$AREAS" --block "$BLOCK" --md5
run_case "cp --sparse=always" clear_out "$OUT/cp.raw" cp --sparse=always "$SRC_FLAT" "$OUT/cp.raw"
run_case "qemu-img convert" clear_out "$OUT/qemu.raw" \
  qemu-img convert -f raw -O raw "$SRC_FLAT" "$OUT/qemu.raw"

MD5_MBPS=$(openssl speed -evp md5 -seconds 3 -bytes 131072 2>/dev/null |
  awk '/^md5/ {v = $NF; sub(/k$/, "", v); printf "%.1f", v * 1000 / 1000000}')
echo "single-core MD5 (openssl speed -evp md5, 128 KiB blocks): $MD5_MBPS MB/s"
for peer in "cp --sparse=always" "qemu-img convert"; do
  printf 'pipeline / %-20s %.2f\n' "$peer" "$(echo "${MEDIAN[$peer]} / ${MEDIAN[pipeline]}" | bc -l)"
done
printf 'pipeline+md5 / MD5 speed   %.2f\n' "$(echo "$(mbps "${MEDIAN[pipeline+md5]}") / $MD5_MBPS" | bc -l)"
if [[ $COLD == 1 ]]; then echo "page cache dropped before every run"; else echo "warm-cache runs"; fi
