#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the demo tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build/demo -DQV_BUILD_TESTS=OFF
build/demo/tools/qvtool/qvtool demo
