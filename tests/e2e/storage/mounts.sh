#!/usr/bin/env bash
# Mount layer inside the namespace harness: two processes of one job sharing a
# mount, markers, retries, in-place exports, the re-check and unmounting.
set -euo pipefail
out=$(bash "$FERROW_SOURCE_DIR/tests/harness/netns-run.sh" -- \
  "$FERROW_BINARY_DIR/bin/test_storage" --gtest_filter='StorageHarness.*' 2>&1) || { echo "$out"; exit 1; }
echo "$out"
if grep -q "SKIPPED" <<<"$out" || ! grep -q "PASSED" <<<"$out"; then
  echo "mounts.sh: the harness tests did not all run" >&2
  exit 1
fi
