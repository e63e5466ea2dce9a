#!/usr/bin/env bash
# The side-by-side comparison in one command: builds what it needs (a
# Release build in build/compare), then runs every part in compare.d/, each
# of which runs our side and the peer's side alternately, pinned to fixed
# cores, for several rounds, and prints one row per workload:
#   workload | ours | peer | ratio | spread | goal | met
# (compare.d/lib.sh says what each column is; compare.d/goals.txt holds the
# goals). A failed call, a server that dies or two encodings that differ
# stop the run with a message and exit status 1; a goal not met does not.
# Settings (environment): QV_ROUNDS (5), QV_SECONDS per run (2),
# QV_SERVER_CPU (2), QV_CLIENT_CPU (3), QV_CLIENT_CPUS (CPUs 0-3 other than the
# server's: the client side of the rows with many clients), QV_ROUND_RATIOS=1
# (every round's ratio as well), QV_STRACE=1 (system calls per operation
# from one more run of each side under strace -c -f), QV_LOAD_CPUS (a CPU
# list: stress-ng keeps those CPUs busy during the run), QV_COMPARE_BUILD
# (build/compare), QV_JOBS (8).
set -euo pipefail
source "$(dirname "$0")/compare.d/lib.sh"

cmake -S "$QV_ROOT" -B "$QV_BUILD" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON \
      -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$QV_BUILD" -j "${QV_JOBS:-8}" >/dev/null

work=$(mktemp -d)
load=""
cleanup() {
  if [ -n "$load" ]; then kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
if [ -n "${QV_LOAD_CPUS:-}" ]; then
  command -v stress-ng >/dev/null || qv_fail "QV_LOAD_CPUS needs stress-ng"
  workers=$(taskset -c "$QV_LOAD_CPUS" nproc)
  stress-ng --quiet --cpu "$workers" --taskset "$QV_LOAD_CPUS" --timeout 0 &
  load=$!
fi
export QV_JUDGED=$work/judged
: >"$QV_JUDGED"

echo "machine: $(uname -srm), $(nproc --all) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "rounds: $QV_ROUNDS x $QV_SECONDS s; server on CPU $QV_SERVER_CPU, client on CPU $QV_CLIENT_CPU" \
     "(many clients: CPUs $QV_CLIENT_CPUS); medians, ratio = median of per-round ours/peer"
echo "other load: ${QV_LOAD_CPUS:+stress-ng --cpu $workers on CPUs $QV_LOAD_CPUS; }load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M) UTC"
qv_header
for part in "$QV_ROOT"/bench/compare.d/*.sh; do
  if ! bash "$part" | tee -a "$work/rows"; then
    qv_fail "$(basename "$part") failed (above); the run stops here, its figures are incomplete"
  fi
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%H:%M) UTC"

# Every goal judged: a goal whose row no part printed is a misnamed row.
missing=$(awk -F'|' '!/^#/ && NF == 2 { w = $1; sub(/^ +/, "", w); sub(/ +$/, "", w); print w }' \
              "$QV_GOALS" | grep -vxF -f "$QV_JUDGED" || true)
[ -z "$missing" ] || echo "goals without a row (a part skipped, or a name differs):"$'\n'"$missing"
met=$(grep -c '| met ' "$work/rows" || true)
not=$(grep '| NOT MET' "$work/rows" | cut -d'|' -f1 | sed 's/ *$//' || true)
echo "goals met: $met of $((met + $(grep -c '| NOT MET' "$work/rows" || true)))${not:+; not met:}"
[ -z "$not" ] || sed 's/^/  /' <<<"$not"
