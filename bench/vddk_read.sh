#!/usr/bin/env bash
# Sequential read throughput of the disk binding (against the stand-in library)
# compared with `dd bs=128K` of the same flat file.
#
# Makes a flat disk (default 2 GiB of written data), then reads it RUNS times
# each way, alternating: through the binding in 128 KiB blocks (256 sectors) and
# with dd of the flat extent. Prints each contender's median MB/s (10^6 bytes per
# wall second) and the binding's ratio to dd. Before every run the page cache is
# dropped when this host allows it; otherwise all runs are warm-cache (one warm-up
# read first) and the script says so.
#
# Environment: BUILD_DIR (default build-bench), BENCH_DIR (work folder, default a
# fresh folder under /var/tmp), SIZE_MIB (2048), RUNS (5).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build-bench}
SIZE_MIB=${SIZE_MIB:-2048}
RUNS=${RUNS:-5}
BENCH_DIR=${BENCH_DIR:-$(mktemp -d /var/tmp/ferrow-vddk-bench.XXXXXX)}
trap 'rm -rf "$BENCH_DIR"' EXIT

echo "building into $BUILD_DIR ..."
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DFERROW_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target vddk_read_bench >/dev/null
DRIVER=$ROOT/$BUILD_DIR/bin/vddk_read_bench
export VDDK_HOME=$ROOT/$BUILD_DIR/vddk
export VDDK_CONFIG_FILE=

SECTORS=$((SIZE_MIB * 2048))
DESC=$BENCH_DIR/bench.vmdk
FLAT=$BENCH_DIR/bench-flat.vmdk
echo "writing a ${SIZE_MIB} MiB flat disk in $BENCH_DIR ..."
dd if=/dev/urandom of="$FLAT" bs=1M count="$SIZE_MIB" status=none
cat >"$DESC" <<DESCRIPTOR
# Disk DescriptorFile
version=1
createType="vmfs"

# Extent description
RW $SECTORS VMFS "bench-flat.vmdk" 0

# The Disk Data Base
#DDB
ddb.adapterType = "lsilogic"
DESCRIPTOR

cold=0
if sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then cold=1; fi
drop() { if ((cold)); then sync; echo 3 >/proc/sys/vm/drop_caches; fi; }
now() { date +%s.%N; }

if ((cold)); then
  echo "cold cache: the page cache is dropped before every run"
else
  echo "warm cache: this host does not let the page cache be dropped"
  "$DRIVER" "$DESC" 256 >/dev/null
  dd if="$FLAT" of=/dev/null bs=128K status=none
fi

binding=() ddrun=()
for ((i = 1; i <= RUNS; i++)); do
  drop
  binding+=("$("$DRIVER" "$DESC" 256)")
  drop
  t0=$(now)
  dd if="$FLAT" of=/dev/null bs=128K status=none
  t1=$(now)
  ddrun+=("$(echo "$t1 - $t0" | bc -l)")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mb=$(echo "$SIZE_MIB * 1048576 / 1000000" | bc -l)
b=$(median "${binding[@]}")
d=$(median "${ddrun[@]}")
printf 'binding (128 KiB reads): %8.1f MB/s  (median of %d: %.3f s)\n' "$(echo "$mb / $b" | bc -l)" "$RUNS" "$b"
printf 'dd bs=128K:              %8.1f MB/s  (median of %d: %.3f s)\n' "$(echo "$mb / $d" | bc -l)" "$RUNS" "$d"
printf 'ratio binding/dd:        %8.3f\n' "$(echo "$d / $b" | bc -l)"
