#!/usr/bin/env bash
# FTP: a 256 MiB download and upload against one local pyftpdlib server
# (filetransfer/testing/ftp_test_server.py: pyftpdlib's default handlers, a
# writable test user, a fresh directory), through the library's
# file-transfer exports (bench/compare/ftp_ours.cc) and through curl. Each
# run is one whole session (connect, log in, transfer, quit), timed from the
# outside the same way for both; the server on the server CPU, the client on
# the client CPU, the order swapping every round. Every transfer is checked
# (size and SHA-256) outside the timing. Rows in MiB/s, ours/peer.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ours=$QV_BUILD/bench/ftp_compare_ours
script=$QV_ROOT/filetransfer/testing/ftp_test_server.py
# Debian's python3 has python3-pyftpdlib; one first on PATH may not.
python=""
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import pyftpdlib' 2>/dev/null; then python=$candidate; break; fi
done
[ -x "$ours" ] || qv_fail "ftp: $ours not built"
if ! command -v curl >/dev/null || [ -z "$python" ]; then
  echo "ftp: skipped, needs curl and python3-pyftpdlib" >&2
  exit 0
fi
user=qvuser password=secret  # the test server's writable user
mib=256
bytes=$((mib * 1024 * 1024))

# Both the server's directory and the client's files in memory, so that the
# disk does not set the rate of either side.
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/qv-ftp-compare-XXXXXX")
root=$work/server local=$work/client
mkdir -p "$root" "$local"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$bytes" /dev/urandom >"$root/source.bin"
cp "$root/source.bin" "$local/upload.bin"
want=$(sha256sum <"$root/source.bin" | cut -d' ' -f1)

fifo=$work/port
mkfifo "$fifo"
taskset -c "$QV_SERVER_CPU" "$python" "$script" --root "$root" >"$fifo" &
server=$!
read -r -t 30 port <"$fifo" || true
[ -n "$port" ] || qv_fail "ftp: the FTP server did not start"


# check <file>: the transfer arrived whole, or the run stops.
check() {
  local size sum
  size=$(stat -c %s "$1" 2>/dev/null || echo none)
  sum=$(sha256sum <"$1" 2>/dev/null | cut -d' ' -f1 || true)
  if [ "$size" != "$bytes" ] || [ "$sum" != "$want" ]; then
    qv_fail "ftp: $1 arrived as $size bytes, sha256 $sum (want $bytes, $want)"
  fi
}

# transfer <side> <get|put>: MiB/s of one session.
transfer() {
  local command start end
  case $1-$2 in
    ours-get) command=("$ours" get "$port" "$user" "$password" source.bin "$local/download.bin") ;;
    ours-put) command=("$ours" put "$port" "$user" "$password" upload.bin "$local/upload.bin") ;;
    peer-get) command=(curl -sS --fail -u "$user:$password" -o "$local/download.bin"
                       "ftp://127.0.0.1:$port/source.bin") ;;
    peer-put) command=(curl -sS --fail -u "$user:$password" -T "$local/upload.bin"
                       "ftp://127.0.0.1:$port/upload.bin") ;;
  esac
  rm -f "$local/download.bin" "$root/upload.bin"
  start=$(date +%s%N)
  taskset -c "$QV_CLIENT_CPU" "${command[@]}" >/dev/null || qv_fail "ftp: $1 $2 failed (above)"
  end=$(date +%s%N)
  if [ "$2" = get ]; then check "$local/download.bin"; else check "$root/upload.bin"; fi
  awk -v ns="$((end - start))" -v m="$mib" 'BEGIN { printf "%.2f\n", m / (ns / 1e9) }'
}

declare -A rates
for ((round = 0; round < QV_ROUNDS; ++round)); do
  if ((round % 2 == 0)); then order="ours peer"; else order="peer ours"; fi
  for direction in get put; do
    for side in $order; do
      rate=$(transfer "$side" "$direction") || exit 1
      rates[$side-$direction]+=" $rate"
    done
  done
done
# shellcheck disable=SC2086  # the lists split into their values
qv_row "ftp $mib MiB download (MiB/s)" ${rates[ours-get]} -- ${rates[peer-get]}
# shellcheck disable=SC2086
qv_row "ftp $mib MiB upload (MiB/s)" ${rates[ours-put]} -- ${rates[peer-put]}
