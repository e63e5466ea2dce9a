#!/usr/bin/env bash
# The side-by-side comparison in one command: builds what it needs (a
# Release build in build/compare), then runs every part in compare.d/, each
# of which runs our side and the peer's side alternately, pinned to fixed
# cores, for several rounds, and prints one row per workload:
#   workload | ours | peer | ratio (ours/peer)
# Settings (environment): QV_ROUNDS (5), QV_SECONDS per run (2),
# QV_SERVER_CPU (2), QV_CLIENT_CPU (3), QV_COMPARE_BUILD (build/compare),
# QV_JOBS (8). Figures only; nothing here passes or fails on them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QV_ROOT=$root
export QV_BUILD=${QV_COMPARE_BUILD:-$root/build/compare}
export QV_ROUNDS=${QV_ROUNDS:-5}
export QV_SECONDS=${QV_SECONDS:-2}
export QV_SERVER_CPU=${QV_SERVER_CPU:-2}
export QV_CLIENT_CPU=${QV_CLIENT_CPU:-3}
# The same settings under the names parts may read.
export QV_BENCH_BUILD=$QV_BUILD QV_BENCH_ROUNDS=$QV_ROUNDS
export QV_BENCH_CORES=$QV_SERVER_CPU,$QV_CLIENT_CPU

cmake -S "$root" -B "$QV_BUILD" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON \
      -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$QV_BUILD" -j "${QV_JOBS:-8}" >/dev/null

echo "machine: $(uname -srm), $(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "rounds: $QV_ROUNDS x ${QV_SECONDS} s, server on CPU $QV_SERVER_CPU, client on CPU $QV_CLIENT_CPU, medians"
printf '%-48s | %12s | %12s | %6s\n' workload ours peer ratio
printf '%-48s-|-%12s-|-%12s-|-%6s\n' "$(printf -- '-%.0s' {1..48})" ------------ ------------ ------
for part in "$root"/bench/compare.d/*.sh; do
  bash "$part"
done
