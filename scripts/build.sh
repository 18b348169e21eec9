#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build}; the program lands at build/bin/ferrow.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DFERROW_WERROR="${FERROW_WERROR:-ON}" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
