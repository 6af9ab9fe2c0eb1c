#!/usr/bin/env bash
# Builds the agent (Release, in build-release/) and runs it in the foreground,
# with the caller's environment and working directory (see README.md for the
# QUORVIN_ variables). Ctrl-C ends it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVIN_TESTS=OFF
cmake --build "$root/build-release" --target quorvin-agent
exec "$root/build-release/quorvin-agent"
