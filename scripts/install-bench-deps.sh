#!/usr/bin/env bash
# Installs, from Debian's packages, the load and timing tools that bench/run_http_load.sh
# uses and that the build and the tests do not need (wrk, hyperfine). Does nothing (not
# even an apt-get update) when everything is present.
set -euo pipefail

packages=(wrk hyperfine)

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
  echo "install-bench-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
