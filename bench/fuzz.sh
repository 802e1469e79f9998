#!/usr/bin/env bash
# Open-ended fuzzing of the rewrite engine (fuzz/rewrite_fuzz) for a given time, at a low priority.
# Starts from the repository's corpus and keeps what it finds new in build/fuzz/corpus; stops at
# the first finding, whose input lands in build/fuzz/ (crash-*, timeout-*, oom-*, leak-*). Prints
# the executions, executions per second and the findings.
# Usage: bench/fuzz.sh [seconds] [libFuzzer options...]   (default 600 seconds)
# To keep what a run found worth keeping, minimised:
#   build/fuzz/rewrite_fuzz -merge=1 fuzz/corpus/rewrite build/fuzz/corpus
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true

bash fuzz/build.sh >/dev/null
mkdir -p build/fuzz/corpus
log=build/fuzz/fuzz.log
before=$(find build/fuzz -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
status=0
nice -n 15 build/fuzz/rewrite_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/rewrite.dict -artifact_prefix=build/fuzz/ -print_final_stats=1 "$@" \
  build/fuzz/corpus fuzz/corpus/rewrite 2>"$log" || status=$?
after=$(find build/fuzz -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)

grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
echo "corpus: $(find build/fuzz/corpus -type f | wc -l) inputs in build/fuzz/corpus"
echo "findings: $((after - before))"
if ((status != 0)); then
  grep -E '^(==[0-9]+==ERROR|SUMMARY|rewrite_fuzz:)' "$log" | head -5
  grep -E '^(artifact_prefix|Test unit written to)' "$log" | tail -1
  echo "full log: $log"
  exit "$status"
fi
