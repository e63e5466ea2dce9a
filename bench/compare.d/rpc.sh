#!/usr/bin/env bash
# RPC: this library against libtirpc (client and server from rpcgen stubs),
# both at default settings: null calls over UDP and TCP (calls/s and p99),
# also against a raw TCP ping-pong of 100-byte messages (the floor for a
# null call), echo over TCP, and svc_run with 1, 16 and 256 TCP clients
# making null calls (the clients spread over QV_CLIENT_CPUS); then the
# servers alone ("rpc server ..."), both called by libtirpc's client. Each
# workload also has a row of the server's CPU time per call (from /proc,
# user + system). A failed call or a server that exits stops the run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bin=$QV_BUILD/bench
for program in rpc_compare_{ours,peer,raw}_{server,client}; do
  if [ ! -x "$bin/$program" ]; then
    echo "rpc: skipped, $program not built (needs rpcgen and libtirpc-dev)" >&2
    exit 0
  fi
done
if [ "${QV_STRACE:-0}" = 1 ] && ! command -v strace >/dev/null; then qv_fail "QV_STRACE=1 needs strace"; fi

work=$(mktemp -d)
declare -A server_pid
stop_servers() {
  for pid in "${server_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_servers EXIT
# start_server <side> [arguments]: runs it on the server CPU; sets
# udp_<side>, tcp_<side>.
start_server() {
  local side=$1 fifo=$work/ports.$1 udp="" tcp=""
  shift
  mkfifo "$fifo"
  taskset -c "$QV_SERVER_CPU" "$bin/rpc_compare_${side}_server" "$@" >"$fifo" &
  server_pid[$side]=$!
  read -r -t 10 udp tcp <"$fifo" || true
  [ -n "$tcp" ] || qv_fail "rpc: the $side server did not start"
  eval "udp_$side=$udp tcp_$side=$tcp"
}
start_server ours
start_server peer
start_server raw 100

server_alive() { kill -0 "${server_pid[$1]}" 2>/dev/null; }
# The side's name in a message.
named() { case $1 in ours) echo our ;; peer) echo "libtirpc's" ;; *) echo "the $1" ;; esac; }
# The server's CPU time so far, in clock ticks (user + system).
server_ticks() { awk '{ print $14 + $15 }' "/proc/${server_pid[$1]}/stat"; }

# measure <label> <server side> <client side> <proto> <bytes> <threads>:
# one run; sets m_rate (calls/s), m_p99 (us), m_made (calls, warm-up
# included), m_cpu (the server's CPU us per call, which depends far less on
# how busy the machine is than the rates). Prefixed by $wrap when set.
measure() {
  local label=$1 server=$2 client=$3 proto=$4 bytes=$5 threads=$6 port before after line cpus
  if [ "$proto" = udp ]; then eval "port=\$udp_$server"; else eval "port=\$tcp_$server"; fi
  cpus=$QV_CLIENT_CPU
  ((threads == 1)) || cpus=$QV_CLIENT_CPUS
  server_alive "$server" || qv_fail "rpc: $label: $(named "$server") server has exited"
  before=$(server_ticks "$server")
  if ! line=$(taskset -c "$cpus" ${wrap:-} "$bin/rpc_compare_${client}_client" "$proto" "$port" \
              "$bytes" "$threads" "$QV_SECONDS"); then
    server_alive "$server" || qv_fail "rpc: $label: $(named "$server") server has exited (above)"
    qv_fail "rpc: $label: $(named "$client") client against $(named "$server") server failed (above)"
  fi
  server_alive "$server" || qv_fail "rpc: $label: $(named "$server") server has exited"
  after=$(server_ticks "$server")
  read -r m_rate m_p99 m_made <<<"$line"
  m_cpu=$(awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v n="$m_made" \
          'BEGIN { printf "%.2f", (n > 0 ? t / hz * 1e6 / n : 0) }')
}

# per_call <strace -c file> <calls>: "total (name count ...)" per call, the
# names of at least 0.01 per call.
per_call() {
  awk -v n="$2" '$NF != "total" && $NF != "syscall" && $4 ~ /^[0-9]+$/ {
      all += $4; if ($4 / n >= 0.01) list = list sprintf(" %s %.2f", $NF, $4 / n) }
    END { printf "%.2f (%s)", all / n, substr(list, 2) }' "$1"
}

# syscalls <label> <server side> <client side> <proto> <bytes> <threads>:
# one more run with strace -c -f on both ends; prints their system calls
# per call.
syscalls() {
  local label=$1 server=$2 client=$3 tracer
  strace -f -c -o "$work/server.trace" -p "${server_pid[$server]}" 2>/dev/null &
  tracer=$!
  sleep 0.5
  wrap="strace -f -c -o $work/client.trace" measure "$@"
  kill -INT "$tracer"
  wait "$tracer" || true
  printf '  system calls per call, %s server / %s client: %s / %s\n' "$server" "$client" \
         "$(per_call "$work/server.trace" "$m_made")" "$(per_call "$work/client.trace" "$m_made")"
}

# workload <label> <proto> <bytes> <threads> [p99] [server-only] [raw]:
# every side each round, the order rotating so that none always runs
# first. server-only: both servers called by libtirpc's client. raw: the
# raw ping-pong as a third side.
workload() {
  local label=$1 proto=$2 bytes=$3 threads=$4
  shift 4
  local latency="" client="" sides=(ours peer) option round i side
  for option in "$@"; do
    case $option in
      p99) latency=1 ;;
      server-only) client=peer ;;
      raw) sides+=(raw) ;;
    esac
  done
  local -A rate p99 cpu
  for round in $(seq "$QV_ROUNDS"); do
    for ((i = 0; i < ${#sides[@]}; ++i)); do
      side=${sides[$(((i + round) % ${#sides[@]}))]}
      if [ "$side" = raw ]; then
        measure "$label (raw)" raw raw tcp 100 "$threads"
      else
        measure "$label ($side)" "$side" "${client:-$side}" "$proto" "$bytes" "$threads"
      fi
      rate[$side]+=" $m_rate"; p99[$side]+=" $m_p99"; cpu[$side]+=" $m_cpu"
    done
  done
  # shellcheck disable=SC2086  # the lists split into their values
  {
    qv_row "$label calls/s" ${rate[ours]} -- ${rate[peer]}
    if [ -n "$latency" ]; then qv_row "$label p99 us" ${p99[ours]} -- ${p99[peer]}; fi
    qv_row "$label, server CPU us/call" ${cpu[ours]} -- ${cpu[peer]}
    if [ -n "${rate[raw]:-}" ]; then
      qv_row "$label vs raw 100 B tcp ping-pong" ${rate[ours]} -- ${rate[raw]}
      qv_row "$label: libtirpc vs raw ping-pong" ${rate[peer]} -- ${rate[raw]}
    fi
  }
  if [ "${QV_STRACE:-0}" = 1 ]; then
    for side in "${sides[@]}"; do
      if [ "$side" = raw ]; then
        syscalls "$label (raw)" raw raw tcp 100 "$threads"
      else
        syscalls "$label ($side)" "$side" "${client:-$side}" "$proto" "$bytes" "$threads"
      fi
    done
  fi
}

workload "rpc null udp" udp 0 1 p99 raw
workload "rpc null tcp" tcp 0 1 p99 raw
workload "rpc echo tcp 64 B" tcp 64 1
workload "rpc echo tcp 8 KiB" tcp 8192 1
workload "rpc echo tcp 64 KiB" tcp 65536 1
workload "rpc svc_run 1 tcp client" tcp 0 1
workload "rpc svc_run 16 tcp clients" tcp 0 16
workload "rpc svc_run 256 tcp clients" tcp 0 256
# The servers alone, both called by the libtirpc client.
workload "rpc server null tcp" tcp 0 1 p99 server-only
workload "rpc server echo tcp 8 KiB" tcp 8192 1 server-only
workload "rpc server echo tcp 64 KiB" tcp 65536 1 server-only
workload "rpc server 16 tcp clients" tcp 0 16 server-only
