#!/usr/bin/env bash
# Configures and builds the project into build/ (or the folder in $BUILD_DIR).
# Extra arguments go to CMake's configure step, for example -DQ5_SANITIZE=address.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
