# Shared by the benchmark scripts in bench/ (source it with bash from the
# repository's top folder).

# Builds the given targets into $BUILD_DIR as a release build with the
# benchmark drivers; shows the end of the build's output only when it fails.
bench_build() {
  local log
  log=$(mktemp)
  echo "building into $BUILD_DIR ..."
  if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DFERROW_BENCH=ON &&
    cmake --build "$BUILD_DIR" -j "${JOBS:-3}" --target "$@"; } >"$log" 2>&1; then
    tail -40 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# bench_need COMMAND PACKAGE: installs the Debian package when the command is
# missing (as root; a small package each). Fails when it is still missing.
bench_need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing $2 (for $1) ..."
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2" >/dev/null 2>&1 ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2"; } \
        >/dev/null 2>&1 || true
  fi
  command -v "$1" >/dev/null 2>&1
}

# Writes back dirty data and, when this host lets it, empties the page cache;
# fails (status 1) when the cache cannot be dropped.
bench_drop_caches() {
  sync
  (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null
}

bench_now() { date +%s.%N; }

# Median of the numbers on standard input.
bench_median() {
  sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# The machine's load, for the record: other work on the machine skews the figures.
bench_load() { echo "load: $(uptime | sed 's/.*load average: //') (1, 5, 15 min; $(nproc) cores)"; }
