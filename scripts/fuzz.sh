#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and fuzzes with all of
# them at once for the given number of seconds each (default 20). A crash
# fails the command; its input is left in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUORVIN_TESTS=OFF -DQUORVIN_FUZZ=ON \
  -DQUORVIN_FUZZ_SECONDS="$seconds"
cmake --build build-fuzz --target quorvin_fuzz
# Every target at once: each runs for a fixed time, whatever the cores.
ctest --test-dir build-fuzz --output-on-failure -j16
