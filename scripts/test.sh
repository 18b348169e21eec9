#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test.
# Extra arguments go to ctest (for example: scripts/test.sh -L foundation).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
FERROW_WERROR=ON scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
