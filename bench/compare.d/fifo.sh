#!/usr/bin/env bash
# Socket FIFO against the same framing over raw loopback TCP (a plain C
# sender and receiver, bench/fifo_raw_peer.c), default settings on both
# sides. Runs ours and the peer alternately (the order swaps every round),
# both pinned to the same cores, and prints one row per workload:
#   workload | ours | peer | ratio
# with the medians of the rounds; the ratio is ours/peer.
#
# Environment: QV_BENCH_BUILD (build directory, default build/bench, made if
# missing), QV_BENCH_ROUNDS (default 5), QV_BENCH_CORES (two cores for the
# sender and receiver threads, default 2,3).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QV_BENCH_BUILD:-$root/build/bench}
rounds=${QV_BENCH_ROUNDS:-5}
cores=${QV_BENCH_CORES:-2,3}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${QV_JOBS:-8}" --target fifo_compare fifo_raw_peer >/dev/null
ours=$build/bench/fifo_compare
peer=$build/bench/fifo_raw_peer

# name | workload | payload bytes | messages
workloads=(
  "fifo 100 B stream, uncombined (msg/s)|stream|100|2000000"
  "fifo 100 B stream, combined vs packed writes (msg/s)|combined|100|20000000"
  "fifo 16 KiB stream (msg/s)|stream|16384|200000"
  "fifo 1 MiB stream (msg/s)|stream|1048576|5000"
  "fifo 100 B ping-pong p50 (us, lower is better)|pingpong|100|50000"
)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A results
for ((round = 1; round <= rounds; round++)); do
  for entry in "${workloads[@]}"; do
    IFS='|' read -r name workload bytes messages <<<"$entry"
    if ((round % 2)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
      program=$ours
      [ "$side" = peer ] && program=$peer
      value=$(taskset -c "$cores" "$program" "$workload" "$bytes" "$messages")
      results["$name|$side"]+="$value "
    done
  done
done

for entry in "${workloads[@]}"; do
  IFS='|' read -r name _ <<<"$entry"
  o=$(tr ' ' '\n' <<<"${results["$name|ours"]}" | grep . | median)
  p=$(tr ' ' '\n' <<<"${results["$name|peer"]}" | grep . | median)
  printf '%s | %s | %s | %.2f\n' "$name" "$o" "$p" "$(awk -v o="$o" -v p="$p" 'BEGIN { print o / p }')"
done
