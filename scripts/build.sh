#!/usr/bin/env bash
# build.sh <dir> [cmake options...]: configures and builds into <dir>, with
# warnings as errors (QV_WERROR; -DQV_WERROR=OFF after it turns that off).
# A new build tree uses Ninja where it is installed: it starts every
# compile at once instead of target after target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${QV_JOBS:-$(nproc)}
mkdir -p "$dir"
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
# The configure log stays in the build tree; its warnings (tests left out
# for a missing peer, among others) go to the terminal.
if ! cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON \
    "$@" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log"
  exit 1
fi
grep -A4 -E "^CMake (Warning|Deprecation Warning)" "$dir/configure.log" || true
cmake --build "$dir" -j "$jobs"
