#!/usr/bin/env bash
# Builds every fuzz target (tests/fuzz/fuzz_<name>.cpp; clang, into build-fuzz) and
# runs each for FUZZ_SECONDS (default 30) from a copy of its seed corpus
# tests/fuzz/corpus/<name>/, so that the corpus in the tree does not grow.
# Arguments: the names of the targets to run (default: all). A crash, a sanitizer
# finding or a broken invariant fails the run; the input that made it is kept as
# build-fuzz/findings/<name>-crash-<hash> (replay: build-fuzz/bin/fuzz_<name> FILE).
# Environment: JOBS (parallel builds and fuzzers, default nproc), FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-30}
scripts/install-deps.sh
CC=clang CXX=clang++ BUILD_DIR=$dir scripts/build.sh -DFERROW_FUZZ=ON --target fuzz

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do
    n=${src#tests/fuzz/fuzz_}
    names+=("${n%.cpp}")
  done
fi
work=$PWD/$dir/fuzz-runs
findings=$PWD/$dir/findings
rm -rf "$work"
mkdir -p "$work" "$findings"

run_one() {
  local name=$1
  mkdir -p "$work/$name"
  cp -r "tests/fuzz/corpus/$name" "$work/$name/corpus"
  "$dir/bin/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" "$work/$name/corpus" >"$work/$name/log" 2>&1
}

declare -A pids=()
failed=()
for name in "${names[@]}"; do
  [ -d "tests/fuzz/corpus/$name" ] || { echo "fuzz: no seed corpus tests/fuzz/corpus/$name" >&2; exit 1; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$name" &
  pids[$name]=$!
done
for name in "${names[@]}"; do
  if wait "${pids[$name]}"; then
    echo "fuzz_$name: $(grep -E '^stat::number_of_executed_units' "$work/$name/log" | awk '{print $2}') runs, no finding"
  else
    failed+=("$name")
    echo "==== fuzz_$name failed; its output:"
    tail -n 60 "$work/$name/log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $findings)" >&2
  exit 1
fi
