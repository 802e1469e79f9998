#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quillet and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release >&2
./build/release/quillet --help
