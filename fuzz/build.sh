#!/usr/bin/env bash
# Builds the rewrite engine's fuzz target alone in build/fuzz, with clang-16 and libc++ (the main
# presets stay with g++). Prints nothing but the build's own output.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build/fuzz
