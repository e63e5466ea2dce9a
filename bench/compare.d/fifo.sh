#!/usr/bin/env bash
# Socket FIFO against the same framing over raw loopback TCP (a plain C
# sender and receiver, bench/fifo_raw_peer.c), default settings and the
# default calls on both sides; the zero-copy calls in rows of their own.
# Sender and receiver are threads of one process, on the server and client
# CPUs; ours and the peer alternate (the order swaps every round). A failed
# send or receive, or a message out of sequence, stops the run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ours=$QV_BUILD/bench/fifo_compare
peer=$QV_BUILD/bench/fifo_raw_peer
for program in "$ours" "$peer"; do
  [ -x "$program" ] || qv_fail "fifo: $program not built"
done
cores=$QV_SERVER_CPU,$QV_CLIENT_CPU

# name | our workload | the peer's workload | payload bytes | messages
workloads=(
  "fifo 100 B stream, one message per send (msg/s)|stream|stream|100|2000000"
  "fifo 100 B stream, combined / packed (msg/s)|combined|combined|100|20000000"
  "fifo 16 KiB stream (msg/s)|stream|stream|16384|200000"
  "fifo 1 MiB stream (msg/s)|stream|stream|1048576|5000"
  "fifo 100 B stream, zero-copy calls (msg/s)|stream-zc|stream|100|2000000"
  "fifo 16 KiB stream, zero-copy calls (msg/s)|stream-zc|stream|16384|200000"
  "fifo 1 MiB stream, zero-copy calls (msg/s)|stream-zc|stream|1048576|5000"
  "fifo 100 B ping-pong p50 us|pingpong|pingpong|100|50000"
)

# run <name> <side> <program> <workload> <bytes> <messages>: sets value.
run() {
  value=$(taskset -c "$cores" ${wrap:-} "$3" "$4" "$5" "$6") ||
    qv_fail "fifo: $1: the $2 side failed (above)"
}

declare -A results
for ((round = 1; round <= QV_ROUNDS; round++)); do
  for entry in "${workloads[@]}"; do
    IFS='|' read -r name mine theirs bytes messages <<<"$entry"
    if ((round % 2)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
      if [ "$side" = ours ]; then run "$name" ours "$ours" "$mine" "$bytes" "$messages"
      else run "$name" peer "$peer" "$theirs" "$bytes" "$messages"; fi
      results["$name|$side"]+="$value "
    done
  done
done

trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
# traced <name> <side> <program> <workload> <bytes> <messages>: the system
# calls per message of both threads, from at most 200,000 messages.
traced() {
  local messages=$(($6 < 200000 ? $6 : 200000))
  wrap="strace -f -c -o $trace" run "$1" "$2" "$3" "$4" "$5" "$messages"
  awk -v n="$messages" '$NF != "total" && $NF != "syscall" && $4 ~ /^[0-9]+$/ {
      all += $4; if ($4 / n >= 0.01) list = list sprintf(" %s %.2f", $NF, $4 / n) }
    END { printf "%.2f (%s)", all / n, substr(list, 2) }' "$trace"
}

for entry in "${workloads[@]}"; do
  IFS='|' read -r name mine theirs bytes messages <<<"$entry"
  # shellcheck disable=SC2086  # the lists split into their values
  qv_row "$name" ${results["$name|ours"]} -- ${results["$name|peer"]}
  if [ "${QV_STRACE:-0}" = 1 ]; then
    printf '  system calls per message, sender and receiver together, ours / raw: %s / %s\n' \
           "$(traced "$name" ours "$ours" "$mine" "$bytes" "$messages")" \
           "$(traced "$name" peer "$peer" "$theirs" "$bytes" "$messages")"
  fi
done
