#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet and quick when
# everything is already there; safe to run any number of times.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config clang-format
  libboost1.81-dev nlohmann-json3-dev libdeflate-dev libbrotli-dev
  libgtest-dev libgmock-dev
  # Third-party archive readers and Python's tomllib check what we write.
  python3 unzip p7zip-full libarchive-tools zip curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
