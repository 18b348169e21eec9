#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Safe to run again.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libpugixml-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev
  python3 openssl util-linux iproute2 coreutils curl bc
  clang libclang-rt-14-dev llvm  # sanitizers, fuzzer runtime, llvm-symbolizer for their reports
  qemu-utils
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || apt-get update
apt-get install -y -qq --no-install-recommends "${missing[@]}"
