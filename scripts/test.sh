#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end-to-end tests,
# the same tests under ASan+UBSan, the concurrent tests under TSan, the end-to-end tests
# against a release build with clang and libc++ 16 (the C++ library of Xcode 15, which
# a Mac build uses), and a short smoke run of each fuzz target. Fails when any of them
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The end-to-end tests start the service on 127.0.0.1:8893, the one port it takes. When
# another process holds it (most often an agent started by the set-up command), they
# could only wait for it and fail, after every build: say so now instead.
port_taken() {
  if command -v python3 >/dev/null; then
    # Bind as the service does (SO_REUSEADDR, 127.0.0.1): this finds a socket bound there
    # that does not accept connections too. Only "address in use" counts; any other
    # failure (no loopback address) is left to the tests.
    local status=0
    python3 - <<'PY' || status=$?
import errno, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", 8893))
except OSError as e:
    sys.exit(3 if e.errno == errno.EADDRINUSE else 0)
PY
    [ "$status" -eq 3 ]
    return
  fi
  # Before install-deps, on a machine with bash alone: whether anything accepts there (a
  # connection that is neither taken nor refused within 5 s means a listener too busy).
  local status=0
  timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8893' 2>/dev/null || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 124 ]
}

check_port() {
  if port_taken; then
    echo "test.sh: port 8893 on 127.0.0.1 is in use, and the end-to-end tests need it: stop the running vorlane-agent, or run the tests in a network namespace of their own: unshare -n bash -c 'ip link set lo up; bash scripts/test.sh'" >&2
    exit 1
  fi
}

check_port
jobs=$(nproc)
bash scripts/install-deps.sh
check_port  # with python3 now surely there

run_preset() {  # preset, ctest arguments...
  local preset=$1; shift
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@"
}

run_preset dev
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_preset asan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_preset tsan -R Concurrent --no-tests=ignore
# Only the end-to-end tests: Debian's GoogleTest is built for libstdc++.
run_preset libcxx -L e2e

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  mkdir -p "build/fuzz/corpus-$name"
  args=("build/fuzz/corpus-$name")
  [ -d "$corpus" ] && args+=("$corpus")
  "$f" -max_total_time=20 -rss_limit_mb=2048 "${args[@]}" 2>&1 | tail -n 2
done
echo "all test stages passed"
