#!/usr/bin/env bash
# XDR: the typical call record (call header whose AUTH_UNIX credential body
# is encoded from its fields, a 20-int array, a 64-byte string) into and
# out of a memory stream, the decode taking the credential body apart and
# allocating what a server's would and freeing it again; encode, decode,
# and both. Our shared library and libtirpc in separate executables
# (xdr_compare_ours, xdr_compare_peer, bench/compare/xdr_*), run alternately
# on the client CPU; rows in records/s. First the two libraries' encodings
# of the record are compared byte for byte: a difference stops the run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bin=$QV_BUILD/bench
[ -x "$bin/xdr_compare_ours" ] || qv_fail "xdr: $bin/xdr_compare_ours not built"
if [ ! -x "$bin/xdr_compare_peer" ]; then
  echo "xdr: skipped, xdr_compare_peer not built (needs libtirpc-dev)" >&2
  exit 0
fi

ours_wire=$("$bin/xdr_compare_ours" --wire) || qv_fail "xdr: our side cannot make the record"
peer_wire=$("$bin/xdr_compare_peer" --wire) || qv_fail "xdr: libtirpc cannot make the record"
if [ "$ours_wire" != "$peer_wire" ]; then
  echo "xdr: the two libraries encode the record differently (ours <, libtirpc >):" >&2
  diff <(echo "$ours_wire") <(echo "$peer_wire") >&2 || true
  qv_fail "xdr: encodings differ"
fi

# Each run measures the three workloads for a third of QV_SECONDS each.
seconds=$(awk -v s="$QV_SECONDS" 'BEGIN { printf "%.2f", s / 3 }')
declare -A ours peer
for ((round = 0; round < QV_ROUNDS; ++round)); do
  # The order swaps every round, so drift in the machine falls on both.
  if ((round % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
  for side in $order; do
    lines=$(taskset -c "$QV_CLIENT_CPU" "$bin/xdr_compare_$side" "$seconds") ||
      qv_fail "xdr: the $side side failed (above)"
    while read -r workload ns; do
      rate=$(awk -v ns="$ns" 'BEGIN { printf "%.0f", 1e9 / ns }')
      if [ "$side" = ours ]; then ours[$workload]+=" $rate"; else peer[$workload]+=" $rate"; fi
    done <<<"$lines"
  done
done
for workload in encode decode encode+decode; do
  # shellcheck disable=SC2086  # the lists split into their values
  qv_row "xdr record $workload (rec/s)" ${ours[$workload]} -- ${peer[$workload]}
done
