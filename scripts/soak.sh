#!/usr/bin/env bash
# The long soak on request: ten million request frames (or the count given) through four faulty
# simulated lines, in the build folder $BUILD_DIR (default build). Example: scripts/soak.sh 2000000
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DQ5_WERROR=ON >/dev/null
cmake --build "$dir" --target q5_soak_tests
Q5_SOAK_FRAMES=${1:-1000000} "$dir/tests/soak/q5_soak_tests"
