#!/usr/bin/env python3
"""quillet-server's ClickHouse proxy beside direct requests to the same throw-away ClickHouse 18.16,
in one run: a 1,000,000-id IN list through the proxy (moved into external data) against the best
direct form that works (the literal list with max_query_size and max_ast_elements raised); the
latency of `SELECT 1` on a kept-alive connection; and a 1 GiB answer's throughput, with the proxy's
peak resident set while it passes.

Goals: under 1 ms added at the median for `SELECT 1`; at least 80% of the direct throughput; a peak
under 64 MiB. Each line says whether its goal holds; the exit status is 1 when one does not.

Usage: bench/clickhouse_proxy.py [--bin DIR] [--ids N] [--answer-mib M] [--pings K]
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from clickhouse import ClickHouse  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--bin", default="build/release")
parser.add_argument("--ids", type=int, default=1_000_000)
parser.add_argument("--answer-mib", type=int, default=1024)
parser.add_argument("--pings", type=int, default=2000)
args = parser.parse_args()

SERVER_BIN = os.path.abspath(os.path.join(args.bin, "quillet-server"))
if not os.access(SERVER_BIN, os.X_OK):
    raise SystemExit(f"build the release preset first ({SERVER_BIN} missing)")
ROWS = 2_000_000
MIB = 2**20


class Proxy:
    def __init__(self):
        self.data_dir = tempfile.mkdtemp(prefix="quillet-bench-proxy-")
        self.process = subprocess.Popen([SERVER_BIN, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        first = self.process.stderr.readline().decode()
        if not first.startswith("listening on "):
            raise SystemExit("quillet-server did not start: " + first)
        self.port = int(first.split()[2].rsplit(":", 1)[1])
        # The access log goes nowhere: a full pipe would stall the server.
        self.drain = subprocess.Popen(["cat"], stdin=self.process.stderr, stdout=subprocess.DEVNULL)

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()

    def peak_reset(self):
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as f:
            f.write("5")

    def peak_bytes(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.drain.wait(timeout=10)
        shutil.rmtree(self.data_dir, ignore_errors=True)


def timed_post(port, path, body, headers=None):
    """Seconds for one POST and its answer read whole; the answer's status and first bytes."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.perf_counter()
    connection.request("POST", path, body=body, headers=headers or {})
    response = connection.getresponse()
    answer = response.read()
    elapsed = time.perf_counter() - start
    connection.close()
    return elapsed, response.status, answer


def ping_latencies(port, path, headers, count):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        connection.request("POST", path, body=b"SELECT 1", headers=headers)
        response = connection.getresponse()
        if response.read() != b"1\n":
            raise SystemExit("SELECT 1 answered wrongly")
        times.append(time.perf_counter() - start)
    connection.close()
    return times


def stream_seconds(port, path, sql, headers, expected):
    """Seconds for curl to receive the answer to `sql` into /dev/null: the reader is not the limit."""
    command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}", "--data-binary", sql]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    command.append(f"http://127.0.0.1:{port}{path}")
    size, seconds = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    if int(size) != expected:
        raise SystemExit(f"answer of {size} bytes, expected {expected}")
    return float(seconds)


def main():
    failed = False
    with ClickHouse() as ch:
        direct_port = urllib.parse.urlsplit(ch.url).port
        ch.query("CREATE TABLE ids (id UInt64) ENGINE = MergeTree ORDER BY id")
        status, body = ch.query(f"INSERT INTO ids SELECT number * 7 FROM numbers({ROWS})")
        assert status == 200, body
        proxy = Proxy()
        try:
            status, body = proxy.request("POST", "/v1/auth/bootstrap", json.dumps({"workspace_slug": "bench"}).encode())
            key = json.loads(body)["api_key"]
            status, body = proxy.request("POST", "/v1/clickhouse/destinations",
                                         json.dumps({"name": "bench", "upstream_base_url": ch.url}).encode(),
                                         {"x-api-key": key})
            path = f"/v1/proxy/clickhouse/{json.loads(body)['id']}/"
            auth = {"x-api-key": key}

            print(f"ClickHouse 18.16 on loopback, {ROWS:,} rows; quillet-server {SERVER_BIN}")
            # 1. The long list.
            items = ", ".join(str(n * 3) for n in range(args.ids))
            sql = f"SELECT count() FROM ids WHERE id IN ({items})".encode()
            raised = urllib.parse.urlencode({"max_query_size": 1 << 30, "max_ast_elements": 10 * args.ids,
                                             "max_expanded_ast_elements": 10 * args.ids})
            direct_s, direct_status, direct_answer = timed_post(direct_port, "/?" + raised, sql)
            proxy_s, proxy_status, proxy_answer = timed_post(proxy.port, path, sql, auth)
            same = direct_status == proxy_status == 200 and direct_answer == proxy_answer
            print(f"{args.ids:,}-id IN list: direct (limits raised) {direct_s:.2f} s, through the proxy "
                  f"{proxy_s:.2f} s ({direct_s / proxy_s:.1f}x faster); same answer: {same}")
            failed |= not same

            # 2. Latency.
            ping_latencies(direct_port, "/", {}, 100)
            ping_latencies(proxy.port, path, auth, 100)
            direct = ping_latencies(direct_port, "/", {}, args.pings)
            through = ping_latencies(proxy.port, path, auth, args.pings)
            added = (statistics.median(through) - statistics.median(direct)) * 1000
            ok = added < 1.0
            failed |= not ok
            print(f"SELECT 1, median of {args.pings}: direct {statistics.median(direct) * 1000:.3f} ms, "
                  f"through the proxy {statistics.median(through) * 1000:.3f} ms: {added:.3f} ms added "
                  f"(goal under 1 ms: {'met' if ok else 'MISSED'})")

            # 3. A large answer.
            rows = args.answer_mib * MIB // 8
            big = f"SELECT number FROM system.numbers LIMIT {rows} FORMAT RowBinary"
            direct_s = stream_seconds(direct_port, "/", big, {}, rows * 8)
            proxy.peak_reset()
            before = proxy.peak_bytes()
            cpu = proxy.cpu_seconds()
            proxy_s = stream_seconds(proxy.port, path, big, auth, rows * 8)
            cpu = proxy.cpu_seconds() - cpu
            peak = proxy.peak_bytes()
            share = direct_s / proxy_s
            ok_speed = share >= 0.8
            ok_peak = peak < 64 * MIB
            failed |= not (ok_speed and ok_peak)
            print(f"{args.answer_mib} MiB answer: direct {rows * 8 / MIB / direct_s:.0f} MiB/s, through the proxy "
                  f"{rows * 8 / MIB / proxy_s:.0f} MiB/s = {share:.0%} of direct, the proxy busy {cpu:.2f} s of CPU (goal 80%: "
                  f"{'met' if ok_speed else 'MISSED'}); proxy peak RSS {peak / MIB:.1f} MiB (at the start of the "
                  f"transfer {before / MIB:.1f} MiB; goal under 64 MiB: {'met' if ok_peak else 'MISSED'})")
        finally:
            proxy.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
