#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine (as
# root, or with sudo), as scripts/packages.txt lists it. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=()
while read -r pkg; do
  [ -n "$pkg" ] && [ "${pkg:0:1}" != "#" ] && packages+=("$pkg")
done < "$here/packages.txt"

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
