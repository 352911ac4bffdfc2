#!/usr/bin/env bash
# Installs those of the given Debian packages that are missing, with sudo
# when not run as root. Quiet and quick when none is missing.
#   bash scripts/install-debian-packages.sh [--as NAME] package...
# NAME (default: setup) starts the one line it prints, on stderr, when it
# installs.
set -euo pipefail

name=setup
if [ "${1:-}" = --as ]; then
  name=$2
  shift 2
fi

missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "$name: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
