#!/usr/bin/env bash
# A host without an external IPv4 address mounts nothing.
set -euo pipefail
out=$(bash "$FERROW_SOURCE_DIR/tests/harness/netns-run.sh" --no-external -- \
  "$FERROW_BINARY_DIR/bin/test_storage" --gtest_filter='StorageHarnessNoExternal.*' 2>&1) || { echo "$out"; exit 1; }
echo "$out"
if grep -q "SKIPPED" <<<"$out" || ! grep -q "PASSED" <<<"$out"; then
  echo "no_external.sh: the test did not run" >&2
  exit 1
fi
