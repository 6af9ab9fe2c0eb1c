#!/usr/bin/env bash
# Configures, builds and runs every test, under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-test/; then checks the lock annotations
# with clang (scripts/thread-safety.sh) and runs the fuzz targets' fixed runs
# (scripts/fuzz.sh, in build-fuzz/): the kept inputs, then a fixed number of
# inputs from a fixed seed, so the same commit gives the same result.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUORVIN_SANITIZE=ON
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
scripts/thread-safety.sh
scripts/fuzz.sh
