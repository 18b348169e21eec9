#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
# Extra arguments go to ctest (for example: scripts/test.sh -L foundation).
# With FERROW_CI=1 (as .ci/run sets it) it then also runs the sanitizer builds
# (scripts/sanitize.sh address, then thread) and every fuzz target for a short
# while (scripts/fuzz.sh); these ignore the extra arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
FERROW_WERROR=ON scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@")
if [ "${FERROW_CI:-0}" = 1 ]; then
  scripts/sanitize.sh address
  scripts/sanitize.sh thread
  scripts/fuzz.sh
fi
