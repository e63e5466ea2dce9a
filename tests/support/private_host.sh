#!/usr/bin/env bash
# private_host.sh <command...>: runs a test command in a network namespace
# (lo up) and with a /dev/shm of its own, so the fixed ports (111, 9923,
# 9929/9930) and the host-wide shared memory names (the time stamp table)
# of tests that run at the same moment on the same host (another build,
# another clone) cannot meet. Needs root and a kernel that lets it make
# namespaces (a container may not); without them the command runs as is,
# on the host's.
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || [ -n "${QV_PRIVATE_HOST:-}" ] ||
   ! unshare --net --mount --propagation private true 2>/dev/null; then
  exec "$@"
fi
ip=$(command -v ip || echo /usr/sbin/ip)
export QV_PRIVATE_HOST=1
exec unshare --net --mount --propagation private -- bash -c '
  set -e
  "$0" link set lo up
  mount -t tmpfs -o mode=1777 qv-shm /dev/shm
  exec "$@"' "$ip" "$@"
