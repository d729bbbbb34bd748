#!/usr/bin/env bash
# The newcomer's test command: installs what is missing, builds, and runs every test with CTest.
# CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs, CTEST_PARALLEL_LEVEL the tests run at once
# (both default to the number of cores). Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh "$@"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" \
  --timeout 600
