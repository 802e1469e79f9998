#!/usr/bin/env python3
"""The real quillet-server under input shaped to make it work hard, at growing sizes, each size beside
a plain script of the same byte size: nested IN lists, scripts that already use the temporary-table
names the rewrite reserves, an INSERT whose rewrite repeats a long head many times, and connections
that each send part of a large bootstrap body and hold it; then the proxy's shapes: connections that
each send part of a large proxied body and hold it, and an upstream whose DESCRIBE answers are huge.
Time and the server's peak memory per size,
so that growth faster than the input's shows; then the peak memory of one large rewrite as a multiple
of its body.

Each request is measured alone: the server's peak resident set (VmHWM) is reset through
/proc/PID/clear_refs before it, and the figure is that peak less the resident set at the reset.

Usage: bench/hostile.py [--bin DIR] [--scale K] [--large-mib M]
  --bin DIR        release binaries (default build/release)
  --scale K        multiply every shape's sizes by K (default 1: a run stays within a couple of minutes
                   even where the server's cost grows faster than its input)
  --large-mib M    SQL size of the large rewrite measured last (default 64; 0 leaves it out)
"""

import argparse
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--bin", default="build/release")
parser.add_argument("--scale", type=int, default=1)
parser.add_argument("--large-mib", type=int, default=64)
args = parser.parse_args()

SERVER_BIN = os.path.abspath(os.path.join(args.bin, "quillet-server"))
if not os.access(SERVER_BIN, os.X_OK):
    raise SystemExit(f"build the release preset first ({SERVER_BIN} missing)")

MIB = 2**20


class Server:
    """A fresh quillet-server on a free loopback port with its own data directory."""

    def __init__(self):
        self.data_dir = tempfile.mkdtemp(prefix="quillet-hostile-")
        self.process = subprocess.Popen([SERVER_BIN, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        first = self.process.stderr.readline().decode()
        if not first.startswith("listening on "):
            self.process.kill()
            raise SystemExit("server did not start: " + first)
        self.port = int(first.split()[2].rsplit(":", 1)[1])
        # The log is drained so that the server never blocks on a full pipe.
        self.log = b""
        self._drain = subprocess.Popen(["cat"], stdin=self.process.stderr, stdout=subprocess.DEVNULL)

    def _status(self, field):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise SystemExit(f"no {field} for the server")

    def reset_peak(self):
        """Starts a new peak; returns the resident set it starts from."""
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as f:
            f.write("5")
        return self._status("VmRSS")

    def peak(self):
        return self._status("VmHWM")

    def post(self, path, body, headers=None):
        """(status, answer bytes, seconds)"""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        start = time.perf_counter()
        try:
            connection.request("POST", path, body=body,
                               headers={"content-type": "application/json", "x-workspace": "bench",
                                        **(headers or {})})
            response = connection.getresponse()
            answer = response.read()
            return response.status, len(answer), time.perf_counter() - start
        except (ConnectionError, http.client.HTTPException) as error:
            return type(error).__name__, 0, time.perf_counter() - start
        finally:
            connection.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._drain.wait()
        shutil.rmtree(self.data_dir, ignore_errors=True)


def rewrite_body(sql, **options):
    return json.dumps({"sql": sql, **options}, separators=(",", ":")).encode()


def plain_sql(size):
    """A script of about `size` bytes that no rule changes."""
    statement = "SELECT a, b FROM t WHERE x = 1 AND y = 'text';\n"
    return statement * max(1, size // len(statement))


def plain_like(body, **options):
    """A plain rewrite body of the same byte size as `body`."""
    overhead = len(rewrite_body("", **options))
    sql = plain_sql(len(body) - overhead)
    return rewrite_body(sql + " " * (len(body) - overhead - len(sql)), **options)


def measure(server, path, body):
    base = server.reset_peak()
    status, answer, seconds = server.post(path, body)
    return status, answer, seconds, max(0, server.peak() - base)


def human(size):
    if size >= MIB:
        return f"{size / MIB:.1f} MiB"
    if size >= 1024:
        return f"{size / 1024:.0f} KiB"
    return f"{size} B"


def print_rows(title, rows):
    print(title)
    print(f"  {'size':<12}{'body':>11}  {'shaped: status':>14}{'time':>10}{'peak':>11}{'answer':>11}"
          f"  {'plain: status':>13}{'time':>10}{'peak':>11}")
    for size, body, shaped, plain in rows:
        print(f"  {size:<12}{human(body):>11}  {str(shaped[0]):>14}{shaped[2] * 1e3:>8.0f}ms{human(shaped[3]):>11}"
              f"{human(shaped[1]):>11}  {str(plain[0]):>13}{plain[2] * 1e3:>8.0f}ms{human(plain[3]):>11}")
    print()


def shape_rows(server, sizes, make_body, path="/v1/rewrite"):
    rows = []
    for label, size in sizes:
        body = make_body(size)
        shaped = measure(server, path, body)
        options = json.loads(body)
        options.pop("sql")
        plain = measure(server, path, plain_like(body, **options))
        rows.append((label, len(body), shaped, plain))
    return rows


def doubling(first, count=4):
    return [first * args.scale * 2**i for i in range(count)]


def nested_lists(levels):
    return rewrite_body("SELECT * FROM t WHERE " + "x IN (" * levels + "1" + ")" * levels)


def reserved_names(lists):
    # Every name the rewrite would give a temporary table is taken, and each statement holds a list
    # too short to be moved into one: the search for a free name runs once per list.
    sql = "".join(f"SELECT * FROM quillet_in_{i} WHERE id IN (1, 2);\n" for i in range(1, lists + 1))
    return rewrite_body(sql)


def repeated_head(rows, columns=2000):
    names = ", ".join(f"column_{i:05}" for i in range(columns))
    values = ",".join(["(1)"] * rows)
    return rewrite_body(f"INSERT INTO t ({names}) VALUES {values};", insert_chunk_size=1)


def hold_bodies(server, head, chunk, connections, each):
    """`connections` connections each send `head` and `each` bytes of its body (`chunk` repeated),
    and hold. Returns (how many the server still held open, how many it answered with a refusal,
    seconds to send, peak)."""
    base = server.reset_peak()
    start = time.perf_counter()
    sockets = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.settimeout(30)
        sockets.append(s)
        try:
            s.sendall(head)
            sent = 0
            while sent < each:
                part = chunk[:min(len(chunk), each - sent)]
                s.sendall(part)
                sent += len(part)
        except OSError:
            pass
    seconds = time.perf_counter() - start
    time.sleep(0.5)
    peak = max(0, server.peak() - base)
    held = refused = 0
    for s in sockets:
        try:
            s.setblocking(False)
            # An answer or the end: the server let go of this one.
            refused += s.recv(16).startswith((b"HTTP/1.1 4", b"HTTP/1.1 5"))
        except BlockingIOError:
            held += 1
        except OSError:
            pass
        s.close()
    return held, refused, seconds, peak


def held_bootstraps(server, connections, each):
    """Bodies of a 256 MiB bootstrap: (held, seconds to send, peak)."""
    head = (f"POST /v1/auth/bootstrap HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            f"Content-Length: {256 * MIB}\r\n\r\n").encode()
    held, _, seconds, peak = hold_bodies(server, head, b'{"label":"' + b"x" * (MIB - 10), connections, each)
    return held, seconds, peak


class Upstream:
    """A stand-in ClickHouse for the proxy's shapes: DESCRIBE answers with `describe_bytes` of columns
    (every name the queries use is among them, typed UInt32), anything else with "1"."""

    def __init__(self, describe_bytes):
        rows = "".join(f"c{i}\tUInt32\t\t\t\t\t\n" for i in range(16)).encode()
        filler = b"pad_%08d\tString\t\t\t\t\t\n"
        count = max(0, describe_bytes - len(rows)) // len(filler % 0)
        describe = rows + b"".join(filler % i for i in range(count))

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                answer = describe if b"DESCRIBE" in body else b"1\n"
                self.send_response_only(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/"
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def proxy_path(server, upstream_url, min_items=1):
    """A fresh workspace's key and the proxy path of a destination on `upstream_url`."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    connection.request("POST", "/v1/auth/bootstrap", body=b"{}", headers={"content-type": "application/json"})
    key = json.loads(connection.getresponse().read())["api_key"]
    record = json.dumps({"name": "hostile", "upstream_base_url": upstream_url, "min_in_list_items": min_items})
    connection.request("POST", "/v1/clickhouse/destinations", body=record.encode(),
                       headers={"content-type": "application/json", "x-api-key": key})
    answer = connection.getresponse().read()
    connection.close()
    return key, f"/v1/proxy/clickhouse/{json.loads(answer)['id']}/"


def held_proxy_bodies(server, key, path, connections, each):
    """Bodies of a 64 MiB proxied POST whose SQL the proxy reads whole: (held, refused, peak)."""
    head = (f"POST {path} HTTP/1.1\r\nHost: bench\r\nX-API-Key: {key}\r\n"
            f"Content-Length: {64 * MIB}\r\n\r\n").encode()
    held, refused, _, peak = hold_bodies(server, head, b"SELECT 1 -- " + b"x" * (MIB - 12), connections, each)
    return held, refused, peak


def describe_tables(server, key, path, tables):
    """One query per table, each with a list the proxy would move: (statuses, peak, resident after)."""
    base = server.reset_peak()
    statuses = set()
    items = ", ".join(str(i) for i in range(1, 11))
    for n in range(tables):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
        connection.request("POST", path, body=f"SELECT * FROM t{n} WHERE c1 IN ({items})".encode(),
                           headers={"x-api-key": key})
        response = connection.getresponse()
        response.read()
        statuses.add(response.status)
        connection.close()
    return statuses, max(0, server.peak() - base), server._status("VmRSS")


def main():
    server = Server()
    try:
        print(f"server: {SERVER_BIN}; scale {args.scale}; peak = the server's VmHWM during the request "
              "less its resident set before it\n")

        print_rows("1. nested IN lists (size = nesting levels)",
                   shape_rows(server, [(f"{n} levels", n) for n in doubling(1000)], nested_lists))
        print_rows("2. scripts naming the reserved temporary tables (size = lists)",
                   shape_rows(server, [(f"{n} lists", n) for n in doubling(1000)], reserved_names))
        print_rows("3. INSERT of one-value rows under a 2,000-column head, one row per chunk (size = rows)",
                   shape_rows(server, [(f"{n} rows", n) for n in doubling(500)], repeated_head))

        print("4. 8 connections each sending part of a 256 MiB bootstrap body and holding it, beside one "
              "plain rewrite of what one of them sends")
        print(f"  {'each sends':<12}{'held':>6}{'send':>10}{'peak':>11}  {'plain: status':>13}{'time':>10}"
              f"{'peak':>11}")
        for each in doubling(4 * MIB):
            held, seconds, peak = held_bootstraps(server, 8, each)
            plain = measure(server, "/v1/rewrite", plain_like(b" " * each))
            print(f"  {human(each):<12}{held:>6}{seconds * 1e3:>8.0f}ms{human(peak):>11}  {str(plain[0]):>13}"
                  f"{plain[2] * 1e3:>8.0f}ms{human(plain[3]):>11}")
        print()

        print("5. 20 connections each sending part of a 64 MiB proxied POST (SQL the proxy reads whole) and "
              "holding it")
        upstream = Upstream(1024)
        try:
            key, path = proxy_path(server, upstream.url)
            print(f"  {'each sends':<12}{'held':>6}{'refused':>9}{'peak':>11}")
            for each in doubling(4 * MIB):
                held, refused, peak = held_proxy_bodies(server, key, path, 20, each)
                print(f"  {human(each):<12}{held:>6}{refused:>9}{human(peak):>11}")
        finally:
            upstream.close()
        print()

        print("6. queries on 10 tables through the proxy, each learning its columns by DESCRIBE, beside the "
              "same with a 1 KiB DESCRIBE answer (each on a fresh server)")
        print(f"  {'DESCRIBE answer':<16}{'statuses':>10}{'peak':>11}{'resident after':>16}")
        for describe_bytes in (1024, 16 * MIB):
            fresh, upstream = Server(), Upstream(describe_bytes)
            try:
                key, path = proxy_path(fresh, upstream.url)
                statuses, peak, resident = describe_tables(fresh, key, path, 10)
            finally:
                upstream.close()
                fresh.stop()
            print(f"  {human(describe_bytes):<16}{','.join(map(str, sorted(statuses))):>10}{human(peak):>11}"
                  f"{human(resident):>16}")
        print()

        if args.large_mib:
            size = args.large_mib * MIB
            statement = "SELECT * FROM events WHERE user_id IN (" + ", ".join(map(str, range(1, 2001))) + ");\n"
            in_lists = statement * (size // len(statement))
            print(f"one large rewrite: peak as a multiple of the body ({args.large_mib} MiB of SQL)")
            print(f"  {'input':<36}{'body':>11}{'status':>8}{'time':>10}{'answer':>11}{'peak':>11}{'peak/body':>11}")
            plain = plain_sql(size)
            cases = [("IN lists of 2,000 items, json", "json", rewrite_body(in_lists)),
                     ("IN lists of 2,000 items, sql_script", "sql_script", rewrite_body(in_lists)),
                     ("plain script, json", "json", rewrite_body(plain)),
                     ("plain script, sql_script", "sql_script", rewrite_body(plain)),
                     # Refused once read (an unknown dialect): the reading of the body alone.
                     ("plain script, read and refused", "json", rewrite_body(plain, dialect="none")),
                     # A member the record does not hold, made of the smallest values: the most
                     # structure per byte that a body can have.
                     ("many small values, read and skipped", "json",
                      b'{"sql":"SELECT 1","x":[' + b"0," * (size // 2) + b'0]}')]
            del in_lists, plain
            for name, fmt, body in cases:
                # Each on a fresh server: heap a previous request left resident would hide part of
                # the peak.
                fresh = Server()
                try:
                    status, answer, seconds, peak = measure(fresh, f"/v1/rewrite?format={fmt}", body)
                finally:
                    fresh.stop()
                print(f"  {name:<36}{human(len(body)):>11}{str(status):>8}{seconds * 1e3:>8.0f}ms"
                      f"{human(answer):>11}{human(peak):>11}{peak / len(body):>10.2f}x")
            print()
    finally:
        server.stop()


main()
