#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is not
# already there. Does nothing (not even an apt-get update) when everything is present.
# With --bench it also installs the load and timing tools of bench/run_http_load.sh (wrk,
# hyperfine), which the build and the tests do not need.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev
  libfast-float-dev libc++-16-dev libc++abi-16-dev
  python3 curl strace
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk hyperfine)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
