#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs them.
#   scripts/fuzz.sh          the fixed runs of the test command: every input
#                            kept in fuzz/corpus/ once, then a fixed number of
#                            inputs per target from a fixed seed; the same
#                            commit gives the same result.
#   scripts/fuzz.sh SECONDS  exploring: each target fuzzes from a random seed
#                            for SECONDS, keeping what it finds in
#                            build-fuzz/fuzz-corpus/ for the next such run.
# A crash fails the command; its input is left in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-0}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DQUORVIN_TESTS=OFF -DQUORVIN_FUZZ=ON \
  -DQUORVIN_FUZZ_SECONDS="$seconds"
cmake --build build-fuzz --target quorvin_fuzz
if [ "$seconds" -eq 0 ]; then
  ctest --test-dir build-fuzz --output-on-failure -j"$(nproc)"
else
  # Every target at once: each runs for a fixed time, whatever the cores.
  ctest --test-dir build-fuzz --output-on-failure -j16
fi
