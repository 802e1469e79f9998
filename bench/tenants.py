#!/usr/bin/env python3
"""A noisy neighbour: workspace B's latency while workspace A uses everything its key allows, beside B's
latency with A quiet, in one run on one quillet-server.

B sends `/v1/rewrite` requests and a proxied `SELECT 1` to a throw-away ClickHouse 18.16, one at a time
on kept-alive connections. A, when loaded, holds at once:
- proxied POSTs that announce a large body, send half of it and wait (held bodies), up to its share of
  the held-bytes budget;
- proxied requests to an upstream that accepts and never answers (stalled upstreams);
- proxied queries with an IN list on a destination whose upstream never answers DESCRIBE (slow DESCRIBEs);
- destinations up to its limit.
Together these fill A's share of requests in flight; one more of each is checked to be refused. B is
measured only once A's load is steady: every held body's bytes have been sent, and every stalled request
and DESCRIBE has reached its upstream.

The two conditions are interleaved over --rounds rounds; each figure is the median of the rounds.
Goal: B is never refused, and B's p99 under load stays within 2x its quiet p99. The exit status is 1
when either does not hold, or when A's requests past its share are not refused.

Usage: bench/tenants.py [--bin DIR] [--requests N] [--rounds R]
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
from clickhouse import ClickHouse  # noqa: E402
from fake_service import SilentService  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--bin", default="build/release")
parser.add_argument("--requests", type=int, default=2000, help="requests per endpoint and condition in a round")
parser.add_argument("--rounds", type=int, default=3)
args = parser.parse_args()

SERVER_BIN = os.path.abspath(os.path.join(args.bin, "quillet-server"))
if not os.access(SERVER_BIN, os.X_OK):
    raise SystemExit(f"build the release preset first ({SERVER_BIN} missing)")

MIB = 2**20
# A's shares, as the server is told them; A's load is sized from them.
WORKSPACE_REQUESTS = 24
WORKSPACE_HELD = 32 * MIB
DESTINATIONS = 8
HELD_BODIES = 4
DESCRIBES = 8
STALLED = WORKSPACE_REQUESTS - HELD_BODIES - DESCRIBES
BODY_SIZE = (WORKSPACE_HELD - MIB) // HELD_BODIES
SERVER_FLAGS = [
    "--auth", "required", "--bootstrap", "open", "--upstream-networks", "127.0.0.0/8",
    "--workers", "2", "--max-connections", "256",
    "--max-held-body-bytes", str(256 * MIB), "--max-workspace-held-body-bytes", str(WORKSPACE_HELD),
    "--max-workspace-requests", str(WORKSPACE_REQUESTS), "--max-destinations", str(DESTINATIONS),
    "--describe-timeout", "600",
]


class Server:
    def __init__(self):
        self.data_dir = tempfile.mkdtemp(prefix="quillet-bench-tenants-")
        self.process = subprocess.Popen([SERVER_BIN, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir]
                                        + SERVER_FLAGS, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        first = self.process.stderr.readline().decode()
        if not first.startswith("listening on "):
            self.process.kill()
            raise SystemExit("quillet-server did not start: " + first + self.process.stderr.read().decode())
        self.port = int(first.split()[2].rsplit(":", 1)[1])
        # The access log goes nowhere: a full pipe would stall the server.
        self.drain = subprocess.Popen(["cat"], stdin=self.process.stderr, stdout=subprocess.DEVNULL)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        answer = response.read()
        connection.close()
        return response.status, answer

    def workspace(self, slug):
        status, body = self.request("POST", "/v1/auth/bootstrap", json.dumps({"workspace_slug": slug}).encode())
        if status != 201:
            raise SystemExit(f"bootstrap of {slug} answered {status}: {body!r}")
        return json.loads(body)["api_key"]

    def destination(self, key, name, url, min_items=None):
        record = {"name": name, "upstream_base_url": url}
        if min_items is not None:
            record["min_in_list_items"] = min_items
        return self.request("POST", "/v1/clickhouse/destinations", json.dumps(record).encode(), {"x-api-key": key})

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.drain.wait(timeout=10)
        shutil.rmtree(self.data_dir, ignore_errors=True)


def send_head(port, path, key, body_length, first_bytes):
    """A connection that sent a POST's head and `first_bytes` of its body, and waits."""
    connection = socket.create_connection(("127.0.0.1", port))
    head = (f"POST {path} HTTP/1.1\r\nHost: bench\r\nX-API-Key: {key}\r\n"
            f"Content-Length: {body_length}\r\n\r\n").encode()
    connection.sendall(head + first_bytes)
    return connection


def answer_status(connection, timeout=10.0):
    """The status of the answer a raw connection got, or None when none came in time."""
    connection.settimeout(timeout)
    try:
        data = connection.recv(4096)
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 "):
        return None
    return int(data[9:12])


class LoadA:
    """Workspace A at its shares: held bodies, stalled upstreams, slow DESCRIBEs and destinations."""

    def __init__(self, server, key, stalled_path, describe_path, body_path, stall, describe):
        self.server, self.key = server, key
        self.paths = (stalled_path, describe_path, body_path)
        self.stall, self.describe = stall, describe
        self.connections = []
        self.refusals = {}

    def start(self):
        stalled_path, describe_path, body_path = self.paths
        # Held bodies first, to the share of held bytes but for the little the other requests' SQL
        # needs: one more is refused for that share while the count in flight is far from its own.
        size = BODY_SIZE
        half = b"SELECT 1 -- " + b"x" * (size // 2)
        for _ in range(HELD_BODIES):
            self.connections.append(send_head(self.server.port, body_path, self.key, size, half))
        time.sleep(0.2)
        extra_body = send_head(self.server.port, body_path, self.key, size, b"")
        self.refusals["one more held body"] = answer_status(extra_body)
        extra_body.close()
        for n in range(STALLED):
            sql = f"SELECT {n}".encode()
            self.connections.append(send_head(self.server.port, stalled_path, self.key, len(sql), sql))
        for n in range(DESCRIBES):
            sql = f"SELECT * FROM t{n} WHERE a IN (1, 2, 3)".encode()
            self.connections.append(send_head(self.server.port, describe_path, self.key, len(sql), sql))
        # A DESCRIBE past the destination's limit goes as written, to the same stalled upstream.
        for upstream, count, what in ((self.stall, STALLED, "stalled requests"), (self.describe, DESCRIBES, "DESCRIBEs")):
            if not upstream.wait_for(count):
                raise SystemExit(f"A's load never became steady: {len(upstream.requests)} {what} of {count} seen")
        extra = send_head(self.server.port, stalled_path, self.key, 8, b"SELECT 1")
        self.refusals["one more request"] = answer_status(extra)
        extra.close()
        status, _ = self.server.destination(self.key, "one-too-many", self.stall.url)
        self.refusals["one more destination"] = status

    def stop(self):
        for connection in self.connections:
            connection.close()
        self.connections = []
        self.stall.drop_connections()
        self.describe.drop_connections()


def latencies(port, path, body, headers, count):
    """Seconds per request, one at a time on one kept-alive connection; any status but 200 is a refusal."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times, refused = [], 0
    for _ in range(count):
        start = time.perf_counter()
        connection.request("POST", path, body=body, headers=headers)
        response = connection.getresponse()
        response.read()
        times.append(time.perf_counter() - start)
        if response.status != 200:
            refused += 1
            if response.will_close:
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.close()
    return times, refused


def p99(values):
    return statistics.quantiles(values, n=100)[98]


def main():
    failures = []
    with ClickHouse() as ch:
        server = Server()
        stall, describe = SilentService(), SilentService()
        try:
            key_a, key_b = server.workspace("noisy"), server.workspace("quiet")
            status, body = server.destination(key_b, "b", ch.url)
            assert status == 201, body
            b_proxy = f"/v1/proxy/clickhouse/{json.loads(body)['id']}/"
            made = []
            for name, url, min_items in [("stalled", stall.url, None), ("describe", describe.url, 1),
                                         ("bodies", ch.url, 1000)]:
                status, body = server.destination(key_a, name, url, min_items)
                assert status == 201, body
                made.append(f"/v1/proxy/clickhouse/{json.loads(body)['id']}/")
            for n in range(DESTINATIONS - len(made)):
                status, body = server.destination(key_a, f"filler-{n}", ch.url)
                assert status == 201, body
            load = LoadA(server, key_a, *made, stall, describe)

            rewrite_body = json.dumps({"sql": "SELECT * FROM t WHERE id IN (1, 2, 3, 4, 5)",
                                       "min_in_list_items": 1}).encode()
            b_headers = {"x-api-key": key_b}
            endpoints = [("/v1/rewrite", "/v1/rewrite", rewrite_body, {**b_headers, "content-type": "application/json"}),
                         ("proxied SELECT 1", b_proxy, b"SELECT 1", b_headers)]
            for _, path, body, headers in endpoints:  # warm-up
                latencies(server.port, path, body, headers, 100)

            figures = {}  # (endpoint, condition) -> [(median, p99, refused)], one per round
            refusals = []
            conditions = ("quiet", "A at its share")
            for _ in range(args.rounds):
                for condition in conditions:
                    loaded = condition != "quiet"
                    if loaded:
                        load.start()
                        refusals.append(dict(load.refusals))
                    try:
                        for name, path, body, headers in endpoints:
                            times, refused = latencies(server.port, path, body, headers, args.requests)
                            figures.setdefault((name, condition), []).append(
                                (statistics.median(times), p99(times), refused))
                    finally:
                        if loaded:
                            load.stop()
                            time.sleep(0.5)

            print(f"quillet-server {SERVER_BIN}; ClickHouse 18.16 on loopback; {args.rounds} rounds of "
                  f"{args.requests} requests per endpoint and condition; medians of the rounds")
            print(f"A's shares: {WORKSPACE_REQUESTS} requests in flight ({HELD_BODIES} held bodies of "
                  f"{BODY_SIZE / MIB:.2f} MiB with half sent, {STALLED} stalled upstreams, "
                  f"{DESCRIBES} slow DESCRIBEs), {WORKSPACE_HELD // MIB} MiB held, {DESTINATIONS} destinations")
            print("A's next request past a share, each round: " + "; ".join(
                ", ".join(f"{what} {status}" for what, status in r.items()) for r in refusals))
            print()
            print(f"{'B':<18} {'condition':<16} {'median ms':>10} {'p99 ms':>10} {'refused':>8}")
            for name, _, _, _ in endpoints:
                quiet_p99 = None
                for condition in conditions:
                    rows = figures[(name, condition)]
                    p50 = statistics.median(r[0] for r in rows) * 1000
                    tail = statistics.median(r[1] for r in rows) * 1000
                    refused = sum(r[2] for r in rows)
                    print(f"{name:<18} {condition:<16} {p50:>10.3f} {tail:>10.3f} {refused:>8}")
                    if refused:
                        failures.append(f"B's {name} was refused {refused} times with A {condition}")
                    if condition == "quiet":
                        quiet_p99 = tail
                    elif tail > 2 * quiet_p99:
                        failures.append(f"B's {name} p99 under load {tail:.3f} ms is over 2x quiet {quiet_p99:.3f} ms")
            for r in refusals:
                for what, expected in (("one more held body", (503,)), ("one more request", (429,)),
                                       ("one more destination", (409, 422))):
                    if r.get(what) not in expected:
                        failures.append(f"A's {what} got {r.get(what)}, not {' or '.join(map(str, expected))}")
        finally:
            server.stop()
    print()
    for failure in failures:
        print("FAIL: " + failure)
    print("FAIL" if failures else "OK: B was never refused and its p99 stayed within 2x its quiet p99")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
