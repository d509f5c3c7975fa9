#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end-to-end tests,
# the same tests under ASan+UBSan, the concurrent tests under TSan, the end-to-end tests
# against a release build with clang and libc++ 16 (the C++ library of Xcode 15, which
# a Mac build uses), and a short smoke run of each fuzz target. Fails when any of them
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/install-deps.sh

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
