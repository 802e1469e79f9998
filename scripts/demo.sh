#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quillet and quillet-server, starts the server on a free
# loopback port with a throw-away data directory, gets an API key and rewrites an example query
# with a long IN list and a large INSERT, without a dialect: the output runs on SQLite and
# PostgreSQL. Exits non-zero unless both rewrites show in the result. The server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release >&2

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

./build/release/quillet-server --listen 127.0.0.1:0 --data-dir "$work/data" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' "$work/server.log")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n ${url:-} ]] || { echo "quillet-server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

export QUILLET_CONFIG_PATH="$work/config.json"
echo "\$ quillet auth init --server-url $url --workspace demo"
./build/release/quillet auth init --server-url "$url" --workspace demo

python3 - "$work/example.sql" <<'PY'
import sys
ids = ", ".join(str(i) for i in range(1, 2001))
rows = ",\n  ".join(f"({i}, 'customer {i}', {i % 7})" for i in range(1, 2501))
with open(sys.argv[1], "w") as f:
    f.write(f"SELECT id, total FROM orders WHERE customer_id IN ({ids});\n")
    f.write(f"INSERT INTO customers (id, name, tier) VALUES\n  {rows};\n")
PY
echo
echo "\$ quillet rewrite --format sql-script --file example.sql   (2,000-item IN list, 2,500-row INSERT; long lines cut for show)"
if ! ./build/release/quillet rewrite --format sql-script --file "$work/example.sql" >"$work/rewritten.sql"; then
  echo "demo failed: quillet rewrite did not succeed (server log: $(tail -n 3 "$work/server.log"))" >&2
  exit 1
fi
cut -c1-120 "$work/rewritten.sql"

# The demo checks its own result, so that a main job that stops working turns CI red.
problems=()
grep -q '^CREATE TEMPORARY TABLE quillet_in_1 ' "$work/rewritten.sql" &&
  grep -q 'customer_id IN (SELECT .* FROM quillet_in_1)' "$work/rewritten.sql" ||
  problems+=("the IN list was not moved into a temporary table")
(($(grep -c '^INSERT INTO customers ' "$work/rewritten.sql") > 1)) ||
  problems+=("the INSERT was not split into chunks")
if ((${#problems[@]} > 0)); then
  printf 'demo failed: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo
echo "demo: the IN list went into a temporary table and the INSERT was split in $(grep -c '^INSERT INTO customers ' "$work/rewritten.sql") chunks" >&2
