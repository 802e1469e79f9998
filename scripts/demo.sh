#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds quillet and quillet-server, starts the server on a free
# loopback port with a throw-away data directory, gets an API key and rewrites an example query
# with a long IN list and a large INSERT, without a dialect: the output runs on SQLite and
# PostgreSQL. Then it starts a throw-away ClickHouse, adds it as a destination and sends one
# 100,000-id query to it twice: straight, where ClickHouse refuses it, and through the proxy, where
# it answers. Exits non-zero unless every step shows what it should. Everything it started is
# stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release >&2

work=$(mktemp -d)
server_pid=
clickhouse_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  # Closing its input stops the ClickHouse holder, which stops the server and removes its files.
  [[ -n $clickhouse_pid ]] && exec {clickhouse_in}>&- && wait "$clickhouse_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The ClickHouse of the second half listens on loopback, which a shared service refuses as an
# upstream unless told.
./build/release/quillet-server --listen 127.0.0.1:0 --data-dir "$work/data" --upstream-networks 127.0.0.0/8 \
  2>"$work/server.log" &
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

# The proxy: a throw-away ClickHouse, started as the tests start theirs, held open by a small
# Python process until its input closes.
echo
echo "\$ # a throw-away ClickHouse 18.16 on loopback, with a table of 1,000,000 orders"
mkfifo "$work/clickhouse.in"
cat >"$work/clickhouse.py" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from clickhouse import ClickHouse
with ClickHouse() as ch:
    ch.check("CREATE TABLE orders (id UInt64, customer_id UInt64, total Float64) ENGINE = MergeTree ORDER BY id")
    ch.check("INSERT INTO orders SELECT number, number % 500000, number / 100 FROM numbers(1000000)")
    print(ch.url, flush=True)
    sys.stdin.read()
PY
python3 "$work/clickhouse.py" "$PWD/tests/support" <"$work/clickhouse.in" >"$work/clickhouse.url" 2>"$work/clickhouse.log" &
holder_pid=$!
exec {clickhouse_in}>"$work/clickhouse.in"
clickhouse_pid=$holder_pid
for _ in $(seq 600); do
  clickhouse_url=$(head -n 1 "$work/clickhouse.url")
  [[ -n $clickhouse_url ]] && break
  kill -0 "$clickhouse_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n ${clickhouse_url:-} ]] || { echo "ClickHouse did not start:" >&2; cat "$work/clickhouse.log" >&2; exit 1; }

echo "\$ quillet clickhouse add --name demo --upstream $clickhouse_url --json"
./build/release/quillet clickhouse add --name demo --upstream "$clickhouse_url" --json | tee "$work/destination.json"
proxy_url=$(jq -r .proxy_base_url "$work/destination.json")
api_key=$(jq -r .api_key "$QUILLET_CONFIG_PATH")

python3 -c 'print("SELECT count() FROM orders WHERE customer_id IN (%s)" % ", ".join(str(i * 5) for i in range(100000)))' \
  >"$work/ids.sql"
echo
echo "\$ curl --data-binary @ids.sql $clickhouse_url   (100,000 ids, $(wc -c <"$work/ids.sql") bytes, straight to ClickHouse)"
curl -sS --data-binary @"$work/ids.sql" -o "$work/direct.txt" -w '%{http_code}\n' "$clickhouse_url" >"$work/direct.status"
# ClickHouse quotes the query from where it stopped; keep its words, not the ids.
echo "HTTP $(cat "$work/direct.status"): $(sed -E 's/(failed at position [0-9]+): .*(Max query size exceeded)/\1: ... \2/' "$work/direct.txt" | head -c 300)"
echo
echo "\$ curl -H 'X-API-Key: ...' --data-binary @ids.sql $proxy_url   (the same query through the proxy)"
curl -sS -H "X-API-Key: $api_key" --data-binary @"$work/ids.sql" -D "$work/proxied.head" -o "$work/proxied.txt" \
  "$proxy_url"
grep -i '^HTTP/\|^X-Quillet-Rewrites' "$work/proxied.head" | tr -d '\r'
cat "$work/proxied.txt"

grep -q 'Max query size exceeded' "$work/direct.txt" ||
  problems+=("ClickHouse did not refuse the long query straight away")
[[ $(tr -d '\n' <"$work/proxied.txt") == 200000 ]] ||
  problems+=("the proxy did not answer the right count (200000)")
grep -qi '^X-Quillet-Rewrites: in_list' "$work/proxied.head" ||
  problems+=("the proxy did not say it rewrote the list")
if ((${#problems[@]} > 0)); then
  printf 'demo failed: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo
echo "demo: ClickHouse refused the 100,000-id query straight away and answered it through the proxy" >&2
