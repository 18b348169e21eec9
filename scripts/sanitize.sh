#!/usr/bin/env bash
# Builds the program, the stand-in disk library and the tests with clang and
# sanitizers, then runs the tests:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer
#                                 (build-asan), every test
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan), the labels whose code
#                                 runs tasks side by side: transfer, backup, restore,
#                                 status, vddk
# Extra arguments go to ctest. Every process of the run, the program started by the
# scenarios included, writes its reports to <build>/sanitizer-reports/; any report
# fails the run, also one from a process whose failure a test expected.
# Environment: JOBS (parallel builds and tests, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
[ $# -gt 0 ] && shift
case "$kind" in
  address) sanitizers=address,undefined; dir=build-asan; labels=() ;;
  thread) sanitizers=thread; dir=build-tsan; labels=(-L '^(transfer|backup|restore|status|vddk)$') ;;
  *) echo "usage: scripts/sanitize.sh address|thread [ctest arguments]" >&2; exit 2 ;;
esac
scripts/install-deps.sh
CC=clang CXX=clang++ BUILD_DIR=$dir scripts/build.sh -DFERROW_SANITIZE=$sanitizers

reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
supp=$PWD/tests/sanitizers
# allocator_may_return_null: an allocation too large for memory fails the way the
# system's allocator fails it (the transfer tests make its block buffer fail so).
export ASAN_OPTIONS="log_path=$reports/report:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/report:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/report:allocator_may_return_null=1:suppressions=$supp/tsan.supp:second_deadlock_stack=1:print_suppressions=0"

rc=0
(cd "$dir" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" "${labels[@]}" "$@") || rc=$?
# A report file may also hold notes that are no finding (such as the failed
# allocation above); findings are errors, undefined behaviour and data races.
found=$(grep -lE 'ERROR: |runtime error: |WARNING: ThreadSanitizer: ' -r "$reports" | sort || true)
if [ -n "$found" ]; then
  for f in $found; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitize: the $kind sanitizers reported findings (above)" >&2
  rc=1
fi
exit "$rc"
