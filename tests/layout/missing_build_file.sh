#!/usr/bin/env bash
# missing_build_file.sh CMAKE GENERATOR SOURCE_DIR FOLDER...: configures copies of the source tree,
# each without the build file of one FOLDER, and expects every configure to stop with an error that
# names that folder. A folder whose build file is lost must never drop its targets silently.
set -euo pipefail
cmake=$1 generator=$2 source=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for folder in "$@"; do
  copy=$work/${folder//\//_}
  mkdir -p "$copy"
  for part in CMakeLists.txt cmake src sim tools fuzz tests bench packaging; do
    cp -R "$source/$part" "$copy/"
  done
  rm "$copy/$folder/CMakeLists.txt"
  if "$cmake" -S "$copy" -B "$copy/build" -G "$generator" >"$work/log" 2>&1; then
    echo "configure without $folder/CMakeLists.txt succeeded"
    status=1
  elif ! grep -qF "$copy/$folder" "$work/log" ||
    ! grep -q "does not contain a CMakeLists.txt file" "$work/log"; then
    echo "configure without $folder/CMakeLists.txt failed for another reason:"
    cat "$work/log"
    status=1
  fi
done
exit $status
