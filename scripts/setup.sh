#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet and quick when
# everything is already there; safe to run any number of times.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config clang-format
  libboost1.81-dev nlohmann-json3-dev libdeflate-dev libbrotli-dev
  libgtest-dev libgmock-dev
  # The session token in the desktop's Secret Service; its tests run a real
  # gnome-keyring-daemon and look at it with secret-tool.
  libsecret-1-dev gnome-keyring libsecret-tools
  # Third-party archive readers and Python's tomllib check what we write.
  python3 unzip p7zip-full libarchive-tools zip curl openssl
  # Download clients that resume and split: the file server's resume tests.
  wget aria2 axel
  # make package: CPack finds the dependencies with dpkg-shlibdeps; the menu
  # entry is checked with desktop-file-validate, the metainfo with
  # appstreamcli, the package with lintian.
  dpkg-dev desktop-file-utils appstream lintian
  # The window: GTK 3 + WebKitGTK, and what its tests drive it with under Xvfb.
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth openbox dbus dbus-x11 xdotool xclip
  wmctrl x11-utils imagemagick fonts-dejavu-core fonts-droid-fallback
  # The window's Wayland app_id, under a headless compositor.
  weston
  # The page's tests: Node.js and Chromium for playwright-core.
  nodejs chromium
)
# Some Node.js builds carry npm themselves and conflict with Debian's package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

bash "$(dirname "${BASH_SOURCE[0]}")/install-debian-packages.sh" "${packages[@]}"
