#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quillet in the release and the sanitizer
# configuration, and runs every test in both; builds and checks the Debian packages from the
# release build; then replays the rewrite engine's fuzz corpus.
# Fails on the first failing step.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in release dev; do
  echo "== $preset build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
  if [[ $preset == release ]]; then
    echo "== packages" >&2
    bash scripts/package.sh build/release
  fi
done
echo "== fuzz replay" >&2
bash fuzz/replay.sh
