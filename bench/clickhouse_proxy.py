#!/usr/bin/env python3
"""quillet-server's ClickHouse proxy beside direct requests to the same throw-away ClickHouse 18.16,
in one run:
- a 1,000,000-id IN list through the proxy (moved into external data) against the same query sent
  by hand as external data straight to ClickHouse (a multipart form with the ids as a TabSeparated
  file and `<name>_structure`), and the literal list with max_query_size and max_ast_elements raised;
- the latency of `SELECT 1` on a kept-alive connection;
- a 1 GiB answer's throughput, interleaved runs, with the proxy's CPU per GiB and its peak resident
  set while it passes;
- an INSERT of 100,000 rows sent with each row its own chunk (as `@apla/clickhouse` writes them),
  beside the same rows as one body: the proxy's CPU for each, and the wall time beside direct.

Goals: the list through the proxy at most 15% above the external data sent by hand; `SELECT 1`
within 1.3x direct's median; at least 95% of the direct throughput (median of 3 interleaved runs);
a peak under 64 MiB; the one-row chunks costing the proxy at most 5x the CPU of one body, and their
wall time within 1.1x direct (median of 3 interleaved runs). Each line says whether its goal holds;
the exit status is 1 when one does not.

Usage: bench/clickhouse_proxy.py [--bin DIR] [--ids N] [--answer-mib M] [--pings K] [--rows R]
                                 [--runs N] [--only list,ping,answer,chunks]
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
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from clickhouse import ClickHouse  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--bin", default="build/release")
parser.add_argument("--ids", type=int, default=1_000_000)
parser.add_argument("--answer-mib", type=int, default=1024)
parser.add_argument("--pings", type=int, default=2000)
parser.add_argument("--rows", type=int, default=100_000, help="rows of the chunked upload")
parser.add_argument("--runs", type=int, default=3, help="interleaved runs of the answer and the upload")
parser.add_argument("--only", default="list,ping,answer,chunks", help="which parts to run")
parser.add_argument("--server-args", default="", help="more options for quillet-server, space-separated")
args = parser.parse_args()
PARTS = set(args.only.split(","))

SERVER_BIN = os.path.abspath(os.path.join(args.bin, "quillet-server"))
if not os.access(SERVER_BIN, os.X_OK):
    raise SystemExit(f"build the release preset first ({SERVER_BIN} missing)")
ROWS = 2_000_000
MIB = 2**20


class Proxy:
    def __init__(self):
        self.data_dir = tempfile.mkdtemp(prefix="quillet-bench-proxy-")
        self.process = subprocess.Popen([SERVER_BIN, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir,
                                         *args.server_args.split()],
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
        """CPU time of all the server's threads, from the scheduler's nanosecond counts (/proc's
        clock ticks are too coarse for a small body)."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except FileNotFoundError:
                pass
        return total / 1e9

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


def chunked_insert(port, path, chunks, headers):
    """Seconds for one chunked POST whose chunks are each sent on their own, as a client writing row
    by row sends them; the answer's status and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in headers.items())
        start = time.perf_counter()
        sock.sendall(head.encode() + b"\r\n")
        for chunk in chunks:
            sock.sendall(chunk)
        sock.sendall(b"0\r\n\r\n")
        response = http.client.HTTPResponse(sock)
        response.begin()
        answer = response.read()
        return time.perf_counter() - start, response.status, answer


def external_data_form(ids):
    """The 1,000,000 ids as ClickHouse's external data, written by hand: a multipart form with a
    TabSeparated file, its structure in the URL."""
    boundary = "bench-boundary-7f3a9c"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"bench_ids\"; filename=\"bench_ids\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    body += "".join(f"{n * 3}\n" for n in range(ids)).encode()
    body += f"\r\n--{boundary}--\r\n".encode()
    query = urllib.parse.urlencode({"query": "SELECT count() FROM ids WHERE id GLOBAL IN (SELECT v FROM bench_ids)",
                                    "bench_ids_structure": "v UInt64"})
    return "/?" + query, body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def verdict(ok):
    return "met" if ok else "MISSED"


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

            print(f"ClickHouse 18.16 on loopback, {ROWS:,} rows; quillet-server {SERVER_BIN} {args.server_args}")
            if "list" in PARTS:
                # 1. The long list: through the proxy, as external data by hand, and as a literal list.
                items = ", ".join(str(n * 3) for n in range(args.ids))
                sql = f"SELECT count() FROM ids WHERE id IN ({items})".encode()
                raised = urllib.parse.urlencode({"max_query_size": 1 << 30, "max_ast_elements": 10 * args.ids,
                                                 "max_expanded_ast_elements": 10 * args.ids})
                form_path, form, form_headers = external_data_form(args.ids)
                timed_post(direct_port, form_path, form, form_headers)  # warm both paths once
                timed_post(proxy.port, path, sql, auth)
                by_hand, through = [], []
                answers = set()
                for _ in range(args.runs):
                    seconds, status, answer = timed_post(direct_port, form_path, form, form_headers)
                    by_hand.append(seconds)
                    answers.add((status, answer))
                    seconds, status, answer = timed_post(proxy.port, path, sql, auth)
                    through.append(seconds)
                    answers.add((status, answer))
                literal_s, literal_status, literal_answer = timed_post(direct_port, "/?" + raised, sql)
                answers.add((literal_status, literal_answer))
                same = len(answers) == 1 and next(iter(answers))[0] == 200
                ratio = statistics.median(through) / statistics.median(by_hand)
                ok = ratio <= 1.15
                failed |= not (ok and same)
                print(f"{args.ids:,}-id IN list, median of {args.runs}: external data by hand, direct "
                      f"{statistics.median(by_hand):.3f} s; through the proxy {statistics.median(through):.3f} s "
                      f"= {ratio:.2f}x (goal at most 1.15x: {verdict(ok)}); the literal list direct (limits "
                      f"raised) {literal_s:.2f} s; same answer: {same}")

            if "ping" in PARTS:
                # 2. Latency.
                ping_latencies(direct_port, "/", {}, 100)
                ping_latencies(proxy.port, path, auth, 100)
                direct = ping_latencies(direct_port, "/", {}, args.pings)
                through = ping_latencies(proxy.port, path, auth, args.pings)
                ratio = statistics.median(through) / statistics.median(direct)
                ok = ratio <= 1.3
                failed |= not ok
                print(f"SELECT 1, median of {args.pings}: direct {statistics.median(direct) * 1000:.3f} ms, "
                      f"through the proxy {statistics.median(through) * 1000:.3f} ms = {ratio:.2f}x "
                      f"(goal at most 1.3x: {verdict(ok)})")

            if "answer" in PARTS:
                # 3. A large answer, runs interleaved.
                rows = args.answer_mib * MIB // 8
                big = f"SELECT number FROM system.numbers LIMIT {rows} FORMAT RowBinary"
                direct_runs, proxy_runs, cpu_runs = [], [], []
                proxy.peak_reset()
                before = proxy.peak_bytes()
                for _ in range(args.runs):
                    direct_runs.append(stream_seconds(direct_port, "/", big, {}, rows * 8))
                    cpu = proxy.cpu_seconds()
                    proxy_runs.append(stream_seconds(proxy.port, path, big, auth, rows * 8))
                    cpu_runs.append(proxy.cpu_seconds() - cpu)
                peak = proxy.peak_bytes()
                gib = rows * 8 / 2**30
                share = statistics.median(direct_runs) / statistics.median(proxy_runs)
                ok_speed = share >= 0.95
                ok_peak = peak < 64 * MIB
                failed |= not (ok_speed and ok_peak)
                print(f"{args.answer_mib} MiB answer, median of {args.runs} interleaved: direct "
                      f"{rows * 8 / MIB / statistics.median(direct_runs):.0f} MiB/s, through the proxy "
                      f"{rows * 8 / MIB / statistics.median(proxy_runs):.0f} MiB/s = {share:.0%} of direct (goal "
                      f"95%: {verdict(ok_speed)}); the proxy's CPU {statistics.median(cpu_runs) / gib:.2f} s per GiB; "
                      f"its peak RSS {peak / MIB:.1f} MiB (at the start {before / MIB:.1f} MiB; goal under 64 MiB: "
                      f"{verdict(ok_peak)})")

            if "chunks" in PARTS:
                # 4. Rows each in its own chunk, beside the same rows in one body.
                ch.query("CREATE TABLE uploaded (n UInt64, s String) ENGINE = Memory")
                rows = [f"{n}\tbench row {n} of the upload\n".encode() for n in range(args.rows)]
                one_row_chunks = [b"%x\r\n%s\r\n" % (len(r), r) for r in rows]
                whole = b"".join(rows)
                one_body = [b"%x\r\n%s\r\n" % (len(whole), whole)]
                query = "?" + urllib.parse.urlencode({"query": "INSERT INTO uploaded FORMAT TabSeparated"})

                def insert(port, base, chunks, headers):
                    ch.query("TRUNCATE TABLE uploaded")
                    seconds, status, answer = chunked_insert(port, base + query, chunks, headers)
                    if status != 200:
                        raise SystemExit(f"the insert failed: {status} {answer[:200]!r}")
                    counted = ch.query("SELECT count() FROM uploaded")[1]
                    if int(counted) != args.rows:
                        raise SystemExit(f"the insert left {counted!r} rows, expected {args.rows}")
                    return seconds

                direct_runs, proxy_runs, chunk_cpu, body_cpu = [], [], [], []
                for _ in range(args.runs):
                    direct_runs.append(insert(direct_port, "/", one_row_chunks, {}))
                    cpu = proxy.cpu_seconds()
                    proxy_runs.append(insert(proxy.port, path, one_row_chunks, auth))
                    chunk_cpu.append(proxy.cpu_seconds() - cpu)
                    cpu = proxy.cpu_seconds()
                    insert(proxy.port, path, one_body, auth)
                    body_cpu.append(proxy.cpu_seconds() - cpu)
                cpu_ratio = statistics.median(chunk_cpu) / statistics.median(body_cpu)
                wall_ratio = statistics.median(proxy_runs) / statistics.median(direct_runs)
                ok_cpu = cpu_ratio <= 5
                ok_wall = wall_ratio <= 1.1
                failed |= not (ok_cpu and ok_wall)
                print(f"{args.rows:,} rows of {len(whole) / args.rows:.0f} bytes, each its own chunk, median of "
                      f"{args.runs} interleaved: direct {statistics.median(direct_runs):.3f} s, through the proxy "
                      f"{statistics.median(proxy_runs):.3f} s = {wall_ratio:.2f}x (goal at most 1.1x: "
                      f"{verdict(ok_wall)}); the proxy's CPU {statistics.median(chunk_cpu):.2f} s, for the same "
                      f"rows as one body {statistics.median(body_cpu):.2f} s = {cpu_ratio:.1f}x (goal at most 5x: "
                      f"{verdict(ok_cpu)})")
        finally:
            proxy.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
