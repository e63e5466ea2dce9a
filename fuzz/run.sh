#!/usr/bin/env bash
# run.sh [seconds] [target...]: builds the fuzz targets (clang, ASan+UBSan,
# build/fuzz) and runs each for the given time (default 30) on its seed
# corpus plus what it finds, QV_FUZZ_JOBS targets at once (default 2).
# Inputs that grew coverage stay in build/fuzz/work/<target>/; a crash,
# leak, hang or check failure fails the run, its input saved in
# build/fuzz/findings/ (the path is printed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=$root/build/fuzz
jobs=${QV_FUZZ_JOBS:-2}
cc=${QV_FUZZ_CC:-clang-14}
cxx=${QV_FUZZ_CXX:-clang++-14}

cmake -S "$root/fuzz" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQV_WERROR=ON >/dev/null
cmake --build "$build" -j "${QV_JOBS:-$(nproc)}" --target fuzz_all >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$root/fuzz/corpus" && ls)
fi

dictionary() {
  case $1 in
    ftp_reply) echo "$root/fuzz/dict/ftp_reply.dict" ;;
    ftp_listing) echo "$root/fuzz/dict/ftp_listing.dict" ;;
    fifo_receive) echo "$root/fuzz/dict/fifo.dict" ;;
    ptp_messages|ptp_clock) ;;
    *) echo "$root/fuzz/dict/xdr.dict" ;;
  esac
}

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

one() {
  local t=$1 work=$build/work/$1 log=$build/logs/$1.log dict
  mkdir -p "$work"
  dict=$(dictionary "$t")
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$t-" ${dict:+-dict="$dict"} \
      "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    echo "$t: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}') runs, ok"
  else
    echo "$t: FAILED, log $log"
    grep -h 'Test unit written to' "$log" | sed 's/^/  /' || true
    return 1
  fi
}
export -f one dictionary
export build root seconds

results=$build/logs/results.txt
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'one {}' | tee "$results" || true
passed=$(grep -c ', ok$' "$results" || true)
failed=$(( ${#targets[@]} - passed ))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
