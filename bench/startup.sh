#!/usr/bin/env bash
# Start-up cost of quillet beside a C hello-world built in the same run.
# Usage: bench/startup.sh [path/to/quillet]   (default: build/release/quillet)
# Prints the median wall time of each command over many runs, and the ratio to hello-world.
set -euo pipefail
cd "$(dirname "$0")/.."

quillet=${1:-build/release/quillet}
[[ -x $quillet ]] || { echo "build the release preset first ($quillet missing)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine missing: run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/hello.c"
# The same hardening as quillet: position-independent, stack protector, fortify, full RELRO.
cc -O2 -fPIE -pie -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro,-z,now \
  "$work/hello.c" -o "$work/hello"

hyperfine --shell=none --warmup 50 --runs 1000 --ignore-failure --style none \
  --export-json "$work/times.json" \
  -n hello "$work/hello" \
  -n "quillet --version" "$quillet --version" \
  -n "quillet argument error" "$quillet rewrite --no-such-option" >/dev/null

python3 - "$work/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
print(f"{'command':<26}{'median':>12}{'vs hello':>10}")
for r in results:
    print(f"{r['command']:<26}{r['median'] * 1e3:>10.3f}ms{r['median'] / base:>9.2f}x")
PY
echo
echo "shared libraries loaded by quillet:"
ldd "$quillet" | awk '{print "  " $1}'
