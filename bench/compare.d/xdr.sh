#!/usr/bin/env bash
# XDR part of bench/compare.sh: the typical call record (AUTH_UNIX call
# header, 20-int array, 64-byte string) encoded, decoded, and both, by our
# library and by libtirpc, in separate executables (xdr_compare_ours,
# xdr_compare_peer). Runs alternate ours/peer on one pinned core; each row is
# the median of the rounds, in records per second, and ours/peer.
#
#   bench/compare.d/xdr.sh [build dir]   (default build/bench, configured
#                                         with -DQV_BUILD_BENCH=ON)
# Environment: QV_COMPARE_ROUNDS (7), QV_COMPARE_CPU (2),
#              QV_COMPARE_SECONDS per workload and run (0.3).
set -euo pipefail

build=${1:-build/bench}
rounds=${QV_COMPARE_ROUNDS:-7}
cpu=${QV_COMPARE_CPU:-2}
seconds=${QV_COMPARE_SECONDS:-0.3}
ours=$build/bench/xdr_compare_ours
peer=$build/bench/xdr_compare_peer
for program in "$ours" "$peer"; do
  if [[ ! -x $program ]]; then
    echo "xdr: $program missing (cmake --build $build --target xdr_compare_ours xdr_compare_peer)" >&2
    exit 1
  fi
done

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((round = 0; round < rounds; ++round)); do
  # Alternate which side goes first, so drift in the machine's state
  # (frequency, other load) falls on both alike.
  if ((round % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
  for side in $order; do
    program=$ours
    [[ $side == peer ]] && program=$peer
    taskset -c "$cpu" "$program" "$seconds" | sed "s/^/$side /" >>"$results"
  done
done

# Lines "side workload ns_per_record" -> one row per workload.
awk '
  function median(list, n,    sorted, i, j, t) {
    for (i = 1; i <= n; ++i) sorted[i] = list[i]
    for (i = 1; i <= n; ++i)
      for (j = i + 1; j <= n; ++j)
        if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  {
    key = $1 SUBSEP $2
    values[key, ++count[key]] = $3
    if (!($2 in seen)) { seen[$2] = 1; order[++workloads] = $2 }
  }
  END {
    for (w = 1; w <= workloads; ++w) {
      name = order[w]
      for (side = 0; side < 2; ++side) {
        s = side ? "peer" : "ours"
        n = count[s, name]
        for (i = 1; i <= n; ++i) list[i] = values[s SUBSEP name, i]
        ns[s] = median(list, n)
      }
      # Records per second; the ratio is ours/peer in speed.
      printf "XDR typical record, %s (records/s) | %.0f | %.0f | %.2f\n",
             name, 1e9 / ns["ours"], 1e9 / ns["peer"], ns["peer"] / ns["ours"]
    }
  }' "$results"
