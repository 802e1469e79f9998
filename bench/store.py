#!/usr/bin/env python3
"""Store operations per second through quillet-server's HTTP API, on SQLite and on PostgreSQL.

Starts a throw-away PostgreSQL 15 cluster (default settings, fsync on, reached over its Unix
socket) and, in turn, one quillet-server on each store: `--store sqlite:PATH` and
`--store postgresql:///DB?host=SOCKET_DIR`, both with `--auth required --bootstrap open`. On each,
CLIENTS threads with a kept-alive connection each run, for ROUNDS requests apiece:

- bootstrap: POST /v1/auth/bootstrap with a new slug (a workspace and its key, one transaction);
- key check: POST /v1/rewrite of `SELECT 1` with a key (the key is looked up; the rewrite is tiny);
- destination list: GET /v1/clickhouse/destinations with a key whose workspace has 10 destinations.

Prints requests per second for each; every answer must be the expected one. These run with the
key cache off (`--key-cache-seconds 0`), so that a key check is a store call on either store.

Then the proxied `SELECT 1`: a throw-away ClickHouse 18.16 and three servers at once, on SQLite, on
PostgreSQL with the key cache at its default, and on PostgreSQL with it off (the two PostgreSQL
servers share the database). One client with a kept-alive connection sends `SELECT 1` through each
in turn, PROXIED requests per server interleaved, beside the same query sent to ClickHouse directly;
prints each median and what the proxy adds to ClickHouse's own. The goal: the PostgreSQL median with
the cache at its default within 1.1x SQLite's.

The figures include HTTP and the Python clients, which share this machine's cores with the server
and PostgreSQL: they compare the two stores, and say nothing of how several instances would scale.

Usage: bench/store.py [--clients 4] [--rounds 500] [--proxied 2000] [--bin build/release] [--pg-bin DIR]
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from postgres_rewrite import Cluster

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from clickhouse import ClickHouse  # noqa: E402


class Server:
    def __init__(self, binary, store, work, extra=()):
        self.process = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--data-dir", work, "--store", store, "--auth", "required",
             "--bootstrap", "open", "--store-pool-size", "8", "--upstream-networks", "127.0.0.0/8", *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        first = self.process.stderr.readline().decode()
        if not first.startswith("listening on "):
            self.process.kill()
            raise SystemExit("quillet-server did not start: " + first + self.process.stderr.read().decode())
        self.banner = first.strip()
        self.port = int(first.split()[2].rsplit(":", 1)[1])
        # The access log goes nowhere: a full pipe would stall the server.
        self.drain = subprocess.Popen(["cat"], stdin=self.process.stderr, stdout=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.drain.wait(timeout=10)


def request(connection, method, path, body=None, headers=None):
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    return response.status, response.read()


def bootstrap(connection, slug):
    status, body = request(connection, "POST", "/v1/auth/bootstrap", json.dumps({"workspace_slug": slug}).encode())
    if status != 201:
        raise SystemExit(f"bootstrap of {slug} answered {status}: {body!r}")
    return json.loads(body)["api_key"]


def rate(port, clients, rounds, operation):
    """Requests per second of `operation(connection, client, round)` run by `clients` threads."""
    failures = []
    start = threading.Barrier(clients + 1)

    def client(index):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            start.wait()
            for i in range(rounds):
                operation(connection, index, i)
        except BaseException as error:  # reported below, never lost in a thread
            failures.append(error)
        finally:
            connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    start.wait()
    begin = time.perf_counter()
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - begin
    if failures:
        raise SystemExit(f"a client failed: {failures[0]}")
    return clients * rounds / elapsed


def measure(server, label, clients, rounds):
    setup = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    key = bootstrap(setup, f"bench-{label}")
    for i in range(10):
        status, body = request(setup, "POST", "/v1/clickhouse/destinations",
                               json.dumps({"name": f"d{i}", "upstream_base_url": "http://127.0.0.1:9/"}).encode(),
                               {"x-api-key": key, "content-type": "application/json"})
        if status != 201:
            raise SystemExit(f"destination create answered {status}: {body!r}")
    setup.close()
    headers = {"x-api-key": key, "content-type": "application/json"}
    rewrite = json.dumps({"sql": "SELECT 1"}).encode()

    def do_bootstrap(connection, client, i):
        bootstrap(connection, f"{label}-{client}-{i}")

    def do_key_check(connection, client, i):
        status, body = request(connection, "POST", "/v1/rewrite", rewrite, headers)
        if status != 200:
            raise RuntimeError(f"rewrite answered {status}: {body!r}")

    def do_list(connection, client, i):
        status, body = request(connection, "GET", "/v1/clickhouse/destinations", None, headers)
        if status != 200 or len(json.loads(body)["destinations"]) != 10:
            raise RuntimeError(f"destination list answered {status}: {body[:200]!r}")

    return {
        "bootstrap": rate(server.port, clients, rounds, do_bootstrap),
        "key check": rate(server.port, clients, rounds, do_key_check),
        "destination list": rate(server.port, clients, rounds, do_list),
    }


def proxied_medians(servers, ch, requests):
    """Median seconds of a proxied `SELECT 1` through each server, and of ClickHouse's own."""
    targets = {}
    for name, server in servers.items():
        setup = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        key = bootstrap(setup, "proxied-" + name.lower().replace(" ", "-").replace(",", "").replace("=", ""))
        status, body = request(setup, "POST", "/v1/clickhouse/destinations",
                               json.dumps({"name": "ch", "upstream_base_url": ch.url}).encode(),
                               {"x-api-key": key, "content-type": "application/json"})
        if status != 201:
            raise SystemExit(f"destination create answered {status}: {body!r}")
        setup.close()
        path = urllib.parse.urlsplit(json.loads(body)["proxy_base_url"]).path
        targets[name] = (server.port, path, {"x-api-key": key})
    upstream = urllib.parse.urlsplit(ch.url)
    targets["ClickHouse directly"] = (upstream.port, "/", {})
    connections = {name: http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                   for name, (port, _, _) in targets.items()}
    times = {name: [] for name in targets}
    try:
        for i in range(requests + 50):
            for name, (_, path, headers) in targets.items():
                begin = time.perf_counter()
                status, body = request(connections[name], "POST", path, b"SELECT 1", headers)
                elapsed = time.perf_counter() - begin
                if status != 200 or body != b"1\n":
                    raise SystemExit(f"{name}: SELECT 1 answered {status}: {body[:200]!r}")
                if i >= 50:  # the first ones warm connections and caches up
                    times[name].append(elapsed)
    finally:
        for connection in connections.values():
            connection.close()
    return {name: statistics.median(values) for name, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=500, help="requests per client and operation")
    parser.add_argument("--proxied", type=int, default=2000, help="proxied SELECT 1 requests per server")
    parser.add_argument("--bin", default="build/release", help="directory holding quillet-server")
    parser.add_argument("--pg-bin", default="/usr/lib/postgresql/15/bin")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    binary = os.path.abspath(os.path.join(args.bin, "quillet-server"))

    cluster = Cluster(args.pg_bin)
    work = tempfile.mkdtemp(prefix="quillet-bench-store-")
    results = {}
    try:
        cluster.start()
        cluster.sql(work, "CREATE DATABASE quillet;")
        stores = {
            "SQLite": "sqlite:" + os.path.join(work, "quillet.db"),
            "PostgreSQL": "postgresql:///quillet?host=" + cluster.dir.replace("/", "%2F") + "&user=postgres",
        }
        for name, store in stores.items():
            server = Server(binary, store, work, ["--key-cache-seconds", "0"])
            try:
                print(server.banner, flush=True)
                results[name] = measure(server, name.lower(), args.clients, args.rounds)
            finally:
                server.stop()
        proxy_servers = {}
        try:
            for name, store, extra in (("SQLite", stores["SQLite"], []),
                                       ("PostgreSQL, key cache default", stores["PostgreSQL"], []),
                                       ("PostgreSQL, key cache 0", stores["PostgreSQL"], ["--key-cache-seconds", "0"])):
                proxy_servers[name] = Server(binary, store, work, extra)
            with ClickHouse() as ch:
                medians = proxied_medians(proxy_servers, ch, args.proxied)
        finally:
            for server in proxy_servers.values():
                server.stop()
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)

    print(f"\n{args.clients} clients x {args.rounds} requests per operation, requests per second "
          f"({os.cpu_count()} cores shared by clients, server and PostgreSQL)\n")
    print(f"{'operation':<18}{'SQLite':>12}{'PostgreSQL':>14}{'PostgreSQL/SQLite':>20}")
    for operation in results["SQLite"]:
        sqlite, postgres = results["SQLite"][operation], results["PostgreSQL"][operation]
        print(f"{operation:<18}{sqlite:>12,.0f}{postgres:>14,.0f}{postgres / sqlite:>20.2f}")

    direct = medians["ClickHouse directly"]
    print(f"\nproxied SELECT 1, one client, {args.proxied} requests per server interleaved: median, "
          f"what the proxy adds to ClickHouse's own, and the median over SQLite's\n")
    print(f"{'':<32}{'median ms':>10}{'added ms':>10}{'/SQLite':>9}")
    for name, median in medians.items():
        added = f"{(median - direct) * 1000:.3f}" if name != "ClickHouse directly" else "-"
        print(f"{name:<32}{median * 1000:>10.3f}{added:>10}{median / medians['SQLite']:>9.2f}")
    ratio = medians["PostgreSQL, key cache default"] / medians["SQLite"]
    print(f"\ngoal: PostgreSQL with the key cache at its default within 1.1x SQLite: {ratio:.2f}x, "
          + ("met" if ratio <= 1.1 else "NOT met"))


if __name__ == "__main__":
    main()
