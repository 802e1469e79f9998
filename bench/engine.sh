#!/usr/bin/env bash
# The rewrite engine alone, twice: with ordinary 4 KiB pages, and with malloc's heaps on
# transparent huge pages as quillet-server runs them (it starts itself with
# GLIBC_TUNABLES=glibc.malloc.hugetlb=1). Each run prints the engine beside its baselines.
# Usage: bench/engine.sh [path/to/engine_bench] [benchmark options...]
set -euo pipefail
cd "$(dirname "$0")/.."

bench=${1:-build/release/bench/engine_bench}
shift || true
[[ -x $bench ]] || { echo "build the release preset first ($bench missing)" >&2; exit 1; }

echo "== 4 KiB pages"
env -u GLIBC_TUNABLES "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
echo
echo "== heaps on huge pages, as quillet-server runs"
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
