#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that are missing:
# all of them (what building and testing need), or with --demo the demo
# section alone (what scripts/demo.sh builds). Installing needs root or
# sudo; without either it names what is missing and the command to run,
# and fails. Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
section=""
case "${1:-}" in
  "") ;;
  --demo) section=demo ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

packages=()
current=""
while read -r line; do
  case "$line" in
    "## "*) current=${line#"## "} ;;
    ""|"#"*) ;;
    *) if [ -z "$section" ] || [ "$current" = "$section" ]; then packages+=("$line"); fi ;;
  esac
done < "$here/packages.txt"

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install=(apt-get install -y -qq --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo=(sudo)
elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
  # sudo asks for the password on the terminal.
  sudo=(sudo)
else
  echo "scripts/setup.sh: missing Debian packages: ${missing[*]}" >&2
  echo "Installing them needs root; run as root (or with sudo):" >&2
  echo "  apt-get update && ${install[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
