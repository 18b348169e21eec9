#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build}; the program lands at build/bin/ferrow.
# Arguments: -D... settings go to the configure step, "--target NAME" to the build step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
configure=()
build=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) build+=(--target "$2"); shift 2 ;;
    --target=*) build+=(--target "${1#--target=}"); shift ;;
    *) configure+=("$1"); shift ;;
  esac
done
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DFERROW_WERROR="${FERROW_WERROR:-ON}" "${configure[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" "${build[@]}"
