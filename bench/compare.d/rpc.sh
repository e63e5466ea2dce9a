#!/usr/bin/env bash
# RPC: this library against libtirpc (client and server from rpcgen stubs),
# both at default settings: null calls over UDP and TCP (calls/s and p99),
# echo over TCP, and svc_run with 1, 16 and 256 TCP clients making null calls;
# then the servers alone ("rpc server ..."), both called by libtirpc's client.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bin=$QV_BUILD/bench
for program in rpc_compare_ours_server rpc_compare_ours_client rpc_compare_peer_server \
               rpc_compare_peer_client; do
  if [ ! -x "$bin/$program" ]; then
    echo "rpc: $program not built (needs rpcgen and libtirpc-dev)" >&2
    exit 0
  fi
done

servers=()
declare -A server_pid
stop_servers() { for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_servers EXIT
# start_server <name>: runs it on the server CPU; sets udp_<name>, tcp_<name>.
start_server() {
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  taskset -c "$QV_SERVER_CPU" "$bin/rpc_compare_$1_server" >"$fifo" &
  servers+=($!)
  server_pid[$1]=$!
  read -r udp tcp <"$fifo"
  rm -f "$fifo"
  eval "udp_$1=$udp tcp_$1=$tcp"
}
start_server ours
start_server peer

# The server's CPU time so far, in clock ticks (user + system).
server_ticks() { awk '{ print $14 + $15 }' "/proc/${server_pid[$1]}/stat"; }

# measure <server side> <client side> <proto> <bytes> <threads>: "calls/s
# p99 server-CPU-us-per-call" of one run. The server's CPU per call does not
# depend on how busy the machine is, unlike the rates.
measure() {
  local port before after line
  if [ "$3" = udp ]; then eval "port=\$udp_$1"; else eval "port=\$tcp_$1"; fi
  before=$(server_ticks "$1")
  line=$(taskset -c "$QV_CLIENT_CPU" "$bin/rpc_compare_$2_client" "$3" "$port" "$4" "$5" \
         "$QV_SECONDS")
  after=$(server_ticks "$1")
  awk -v l="$line" -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v s="$QV_SECONDS" \
      'BEGIN { split(l, f, " "); calls = f[1] * (s + 0.2); cpu = 0
               if (calls > 0) cpu = t / hz * 1e6 / calls
               printf "%s %s %.2f\n", f[1], f[2], cpu }'
}

# workload <label> <proto> <bytes> <threads> [p99] [client]: both sides
# each round; with a client side given, only the servers differ.
workload() {
  local label=$1 proto=$2 bytes=$3 threads=$4 latency=${5:-} client=${6:-}
  local rate_ours=() rate_peer=() p99_ours=() p99_peer=() cpu_ours=() cpu_peer=() rate p99 cpu
  local round side order
  for round in $(seq "$QV_ROUNDS"); do
    # The order swaps every round, so neither side always runs first.
    if ((round % 2)); then order="ours peer"; else order="peer ours"; fi
    for side in $order; do
      read -r rate p99 cpu < <(measure "$side" "${client:-$side}" "$proto" "$bytes" "$threads")
      if [ "$side" = ours ]; then
        rate_ours+=("$rate"); p99_ours+=("$p99"); cpu_ours+=("$cpu")
      else
        rate_peer+=("$rate"); p99_peer+=("$p99"); cpu_peer+=("$cpu")
      fi
    done
  done
  qv_row "$label calls/s" "${rate_ours[@]}" -- "${rate_peer[@]}"
  if [ -n "$latency" ]; then qv_row "$label p99 us" "${p99_ours[@]}" -- "${p99_peer[@]}"; fi
  qv_row "$label, server CPU us/call" "${cpu_ours[@]}" -- "${cpu_peer[@]}"
}

workload "rpc null udp" udp 0 1 p99
workload "rpc null tcp" tcp 0 1 p99
workload "rpc echo tcp 64 B" tcp 64 1
workload "rpc echo tcp 8 KiB" tcp 8192 1
workload "rpc echo tcp 64 KiB" tcp 65536 1
workload "rpc svc_run 1 tcp client" tcp 0 1
workload "rpc svc_run 16 tcp clients" tcp 0 16
workload "rpc svc_run 256 tcp clients" tcp 0 256
# The servers alone, both called by the libtirpc client.
workload "rpc server null tcp" tcp 0 1 p99 peer
workload "rpc server echo tcp 8 KiB" tcp 8192 1 "" peer
workload "rpc server echo tcp 64 KiB" tcp 65536 1 "" peer
workload "rpc server 16 tcp clients" tcp 0 16 "" peer
