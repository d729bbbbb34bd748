#!/usr/bin/env bash
# Builds the Debian packages q5vrkd and q5vrkd-sim from this tree (dpkg-buildpackage -us -uc -b,
# with the distribution's flags and the tests in dh_auto_test) and checks them with lintian,
# which fails the script on an error. Installs what is missing first.
# The packages land in $DEB_OUT_DIR (default build-deb/). The build runs in a copy of the tree
# (the files git knows, committed or not), so that nothing is written beside this folder.
# DEB_BUILD_OPTIONS=nocheck skips the tests; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs and
# CTEST_PARALLEL_LEVEL the tests run at once (both default to the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --packaging
out=${DEB_OUT_DIR:-build-deb}
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' debian/changelog)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/q5vrkd-$version
mkdir "$tree"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    [ -e "$file" ] && printf '%s\0' "$file"
  done |
  tar -c --null -T - | tar -x -C "$tree"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
(cd "$tree" && dpkg-buildpackage -us -uc -b -j"$jobs")
mkdir -p "$out"
rm -f "$out"/q5vrkd*.deb "$out"/q5vrkd*.buildinfo "$out"/q5vrkd*.changes
cp "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out"/
echo "== lintian"
lintian --fail-on error --display-info "$out"/q5vrkd_"$version"_*.changes
ls -l "$out"/*.deb
