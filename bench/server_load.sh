#!/usr/bin/env bash
# quillet-server under load: wrk with 64 connections against the destination list, beside
# GET /healthz under the same load (the HTTP layer alone, without the store).
# Usage: bench/server_load.sh [release binaries dir] [seconds]   (default build/release, 10)
# Fails when wrk or the server's access log shows any answer outside 2xx, or any socket error.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/release}
seconds=${2:-10}
server=$bin/quillet-server
[[ -x $server ]] || { echo "build the release preset first ($server missing)" >&2; exit 1; }
for tool in wrk curl jq; do
  command -v $tool >/dev/null || { echo "$tool missing: run scripts/setup.sh" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The access log goes to a file, as it would in service; port 0 picks a free port.
"$server" --listen 127.0.0.1:0 --data-dir "$work/data" 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.log" && break
  sleep 0.05
done
url=$(sed -n 's/^listening on \([^ ]*\).*/\1/p' "$work/server.log")
[[ -n $url ]] || { echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

key=$(curl -sf -X POST "$url/v1/auth/bootstrap" -d '{"label":"load"}' | jq -er .api_key)
for i in 1 2 3 4 5; do
  curl -sf -X POST -H "x-api-key: $key" -H 'content-type: application/json' \
    -d "{\"name\":\"dest-$i\",\"upstream_base_url\":\"https://ch-$i.internal:8443/\"}" \
    "$url/v1/clickhouse/destinations" >/dev/null
done
count=$(curl -sf -H "x-api-key: $key" "$url/v1/clickhouse/destinations" | jq '.destinations | length')
[[ $count == 5 ]] || { echo "expected 5 destinations, listed $count" >&2; exit 1; }

failed=0
# One wrk run; prints its figures and fails the script on non-2xx answers or socket errors.
load() {
  local name=$1 path=$2
  shift 2
  local out=$work/wrk-$name.txt
  local before
  before=$(wc -l <"$work/server.log")
  wrk -t2 -c64 -d"${seconds}s" --latency "$@" "$url$path" >"$out"
  local rps latency p99 requests
  requests=$(awk '/requests in/ {print $1}' "$out")
  rps=$(awk '/^Requests\/sec/ {print $2}' "$out")
  latency=$(awk '$1 == "Latency" {print $2; exit}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  printf '  %-40s %10s req/s  %8s requests  latency avg %s, p99 %s\n' "GET $path" "$rps" "$requests" "$latency" "$p99"
  if grep -q -e 'Non-2xx' -e 'Socket errors' "$out"; then
    echo "  wrk reports errors:" >&2
    grep -e 'Non-2xx' -e 'Socket errors' "$out" >&2
    failed=1
  fi
  # Every line the server logged in this run: "remote METHOD target status bytes time".
  local bad
  bad=$(tail -n +"$((before + 1))" "$work/server.log" | awk '$4 !~ /^2/' | wc -l)
  if [[ $bad != 0 ]]; then
    echo "  the server answered $bad requests outside 2xx" >&2
    failed=1
  fi
}

echo "quillet-server: $server; wrk -t2 -c64 -d${seconds}s; $(nproc) cores"
load healthz /healthz
load destinations /v1/clickhouse/destinations -H "x-api-key: $key"

kill -TERM "$pid"
wait "$pid" || { echo "server exited with status $?" >&2; failed=1; }
pid=
grep -q '^stopped$' "$work/server.log" || { echo "server did not stop cleanly" >&2; failed=1; }
if grep -q "$key" "$work/server.log"; then
  echo "the access log holds the API key" >&2
  failed=1
fi
exit $failed
