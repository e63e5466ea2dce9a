#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the demo tool. Works
# as an ordinary user: only installing missing packages needs root (or
# sudo; without either setup.sh names what to install), and the demo moves
# its port mapper off port 111 by itself. It builds no tests, so it needs
# only the demo section of scripts/packages.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh --demo
bash scripts/build.sh build/demo -DQV_BUILD_TESTS=OFF
tool=build/demo/tools/qvtool/qvtool
"$tool" demo
echo
echo "qvtool is at $root/$tool; '$tool --help' lists its commands."
