#!/usr/bin/env bash
# Checks the desktop entry and the AppStream metainfo with their validators, and that every
# place that states the version states the project's: debian/changelog, the metainfo's newest
# release and each program's --version.
# Usage: metadata.sh VERSION SOURCE_DIR DESKTOP_FILE METAINFO_FILE PROGRAM...
set -euo pipefail
version=$1 source_dir=$2 desktop=$3 metainfo=$4
shift 4
status=0
for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (desktop-file-utils, appstream)" >&2
    exit 77
  fi
done
if ! out=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$out" ]; then
  echo "$desktop: $out"
  status=1
fi
if ! out=$(appstreamcli validate --no-net --pedantic "$metainfo" 2>&1); then
  echo "$metainfo: $out"
  status=1
fi

# debian/changelog: "q5vrkd (VERSION) distribution; urgency=..." on its first line.
changelog=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
if [ "$changelog" != "$version" ]; then
  echo "debian/changelog has version '$changelog', the project $version"
  status=1
fi
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
if [ "$release" != "$version" ]; then
  echo "$metainfo: newest release '$release', the project $version"
  status=1
fi
for program in "$@"; do
  first=$(QT_QPA_PLATFORM=offscreen "$program" --version | head -n 1)
  if [ "$first" != "$(basename "$program") $version" ]; then
    echo "$program --version says '$first', the project is $version"
    status=1
  fi
done
exit $status
