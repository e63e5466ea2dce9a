#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test: the plain build, the
# library with clang 14 (built only), the
# AddressSanitizer+UndefinedBehaviorSanitizer build, ThreadSanitizer on the
# threaded tests, then every fuzz target for a bounded time (fuzz/run.sh,
# QV_FUZZ_SECONDS each, default 30; QV_FUZZ_SECONDS=0 skips them). The load
# tests run in their short form; QV_LOAD_FULL=1 runs the full counts.
# QV_QUICK=1 runs only the plain build. Every build treats warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=${QV_JOBS:-$(nproc)}
# Many tests mostly wait (time-outs, peers), so a small machine still runs
# at least four at once.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS=second_deadlock_stack=1

# A failing test run does not stop the later steps; the script fails at the
# end, naming every step that failed.
failed=()
run() {
  local dir=$1 label=$2; shift 2
  echo "== $dir"
  bash scripts/build.sh "$dir" -DQV_BUILD_TESTS=ON "$@"
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --no-tests=error $label) ||
      failed+=("$dir tests")
}

run build/plain ""
if [ "${QV_QUICK:-0}" != 1 ]; then
  # The second compiler users pick; unoptimised, as its warnings are the
  # compiler's front end's.
  echo "== build/clang (clang 14, the libraries)"
  CC=clang-14 CXX=clang++-14 bash scripts/build.sh build/clang -DCMAKE_BUILD_TYPE=Debug \
      -DQV_BUILD_TESTS=OFF -DQV_BUILD_EXAMPLES=OFF
  run build/asan "" -DQV_SANITIZE=address
  run build/tsan "-L threads" -DQV_SANITIZE=thread -DQV_TEST_LABELS=threads
fi
if [ "${QV_QUICK:-0}" != 1 ] && [ "${QV_FUZZ_SECONDS:-30}" != 0 ]; then
  echo "== fuzz targets, ${QV_FUZZ_SECONDS:-30} s each"
  QV_FUZZ_JOBS=${QV_FUZZ_JOBS:-$(( jobs < 4 ? jobs : 4 ))} bash fuzz/run.sh "${QV_FUZZ_SECONDS:-30}" ||
      failed+=("fuzz")
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all passed"
