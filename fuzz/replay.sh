#!/usr/bin/env bash
# What CI runs: the corpus kept in the repository, then a fixed number of mutations from a fixed
# seed, so that every run tries the same inputs. Fails on any finding; its input is kept in
# build/fuzz/ (crash-*, timeout-*, oom-*, leak-*). The corpus itself is never written to.
# Usage: fuzz/replay.sh [runs]   (default 30000)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30000}

bash fuzz/build.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build/fuzz/rewrite_fuzz -seed=1 -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/rewrite.dict -artifact_prefix=build/fuzz/ -print_final_stats=1 \
  "$scratch" fuzz/corpus/rewrite fuzz/corpus/proxy 2>"$scratch/log" || { cat "$scratch/log" >&2; exit 1; }
grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$scratch/log" >&2
