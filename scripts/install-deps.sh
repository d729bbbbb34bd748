#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need. Safe to run again.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  qt6-base-dev libgl-dev libudev-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  clang-format clang-14 libclang-rt-14-dev
  xvfb xauth imagemagick fonts-liberation2 fonts-dejavu-core tzdata
  minicom picocom util-linux ser2net python3
)
# With --packaging also what scripts/build-deb.sh and the packaging tests need.
packaging=(
  debhelper dpkg-dev fakeroot lintian devscripts appstream desktop-file-utils man-db
  bash-completion
)
if [ "${1:-}" = "--packaging" ]; then
  packages+=("${packaging[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
