#!/usr/bin/env bash
# build.sh <dir> [cmake options...]: configures and builds into <dir>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${QV_JOBS:-$(nproc)}
mkdir -p "$dir"
# The configure log stays in the build tree; its warnings (tests left out
# for a missing peer, among others) go to the terminal.
if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
grep -A4 -E "^CMake (Warning|Deprecation Warning)" "$dir/configure.log" || true
cmake --build "$dir" -j "$jobs"
