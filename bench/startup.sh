#!/usr/bin/env bash
# Start-up cost of quillet beside a C hello-world built with the same hardening in the same run.
# Usage: bench/startup.sh [path/to/quillet]   (default: build/release/quillet)
# Prints the median wall time of each command over many runs and its ratio to hello-world, and
# fails when a ratio is above its goal.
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

# `auth show` reads a saved configuration of its own and sends nothing.
printf '{\n  "server_url": "http://127.0.0.1:9",\n  "api_key": "qk_startup_benchmark_key"\n}' >"$work/config.json"
export HOME=$work XDG_CONFIG_HOME=$work QUILLET_CONFIG_PATH=$work/config.json
unset QUILLET_API_KEY QUILLET_SERVER_URL QUILLET_BASE_URL APPDATA
"$quillet" auth show >/dev/null || { echo "quillet auth show fails: nothing to measure" >&2; exit 1; }

hyperfine --shell=none --warmup 50 --runs 1000 --ignore-failure --style none \
  --export-json "$work/times.json" \
  -n hello "$work/hello" \
  -n "quillet --version" "$quillet --version" \
  -n "quillet argument error" "$quillet rewrite --no-such-option" \
  -n "quillet auth show" "$quillet auth show" >/dev/null

status=0
python3 - "$work/times.json" <<'PY' || status=$?
import json, sys
goals = {"quillet --version": 4.0, "quillet argument error": 4.0, "quillet auth show": 3.5}
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
missed = 0
print(f"{'command':<26}{'median':>12}{'vs hello':>10}{'goal':>8}")
for r in results:
    ratio = r["median"] / base
    goal = goals.get(r["command"])
    verdict = "" if goal is None else f"{goal:>7.1f}x" + ("" if ratio <= goal else "  MISSED")
    missed += goal is not None and ratio > goal
    print(f"{r['command']:<26}{r['median'] * 1e3:>10.3f}ms{ratio:>9.2f}x{verdict}")
sys.exit(1 if missed else 0)
PY
echo
echo "shared libraries loaded by quillet:"
ldd "$quillet" | awk '{print "  " $1}'
exit $status
