#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the demo tool. Works
# as an ordinary user: only installing missing packages asks for root (via
# sudo), and the demo moves its port mapper off port 111 by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build/demo -DQV_BUILD_TESTS=OFF
tool=build/demo/tools/qvtool/qvtool
"$tool" demo
echo
echo "qvtool is at $root/$tool; '$tool --help' lists its commands."
