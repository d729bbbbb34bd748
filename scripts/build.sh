#!/usr/bin/env bash
# Configures and builds the project into build/ (or the folder in $BUILD_DIR).
# Warnings are errors here (Q5_WERROR, off by default for packagers). Extra arguments go to CMake's
# configure step, for example -DQ5_SANITIZE=address or -DQ5_BUILD_BENCH=ON. The build uses
# $CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set (every core otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DQ5_WERROR=ON "$@" >/dev/null
cmake --build "$dir"
