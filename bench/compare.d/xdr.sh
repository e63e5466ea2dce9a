#!/usr/bin/env bash
# XDR: the typical call record (call header with AUTH_UNIX, a 20-int array,
# a 64-byte string) into and out of a memory stream, the decode allocating
# what a server's would and freeing it again; encode, decode, and both.
# Our shared library and libtirpc in separate executables (xdr_compare_ours,
# xdr_compare_peer, bench/compare/xdr_*), run alternately on the client CPU;
# rows in records/s (median of QV_ROUNDS runs) and ours/peer.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bin=$QV_BUILD/bench
for program in xdr_compare_ours xdr_compare_peer; do
  if [ ! -x "$bin/$program" ]; then
    echo "xdr: $program not built (needs libtirpc-dev)" >&2
    exit 0
  fi
done
# Each run measures the three workloads for a third of QV_SECONDS each.
seconds=$(awk -v s="$QV_SECONDS" 'BEGIN { printf "%.2f", s / 3 }')

declare -A ours peer
for ((round = 0; round < QV_ROUNDS; ++round)); do
  # The order swaps every round, so drift in the machine falls on both.
  if ((round % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
  for side in $order; do
    while read -r workload ns; do
      rate=$(awk -v ns="$ns" 'BEGIN { printf "%.0f", 1e9 / ns }')
      if [ "$side" = ours ]; then
        ours[$workload]+=" $rate"
      else
        peer[$workload]+=" $rate"
      fi
    done < <(taskset -c "$QV_CLIENT_CPU" "$bin/xdr_compare_$side" "$seconds")
  done
done
for workload in encode decode encode+decode; do
  # shellcheck disable=SC2086  # the lists split into their values
  qv_row "xdr record $workload (rec/s)" ${ours[$workload]} -- ${peer[$workload]}
done
