#!/usr/bin/env python3
"""The whole round trip through `quillet rewrite` against the real quillet-server: a 1,000,000-item
IN list and a 64 MiB INSERT, in both formats, beside curl posting the same JSON body to the same
endpoint. Wall time and peak memory of the client, and the server's peak memory (VmHWM) while it
served each row.

Usage: bench/rewrite_round_trip.py [release binaries dir] [runs]   (default build/release, 3)
"""

import json
import os
import signal
import subprocess
import sys
import tempfile

from bench_lib import measure, table

bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
quillet = os.path.abspath(os.path.join(bin_dir, "quillet"))
server_bin = os.path.abspath(os.path.join(bin_dir, "quillet-server"))
for program in (quillet, server_bin):
    if not os.access(program, os.X_OK):
        raise SystemExit(f"build the release preset first ({program} missing)")

# What `quillet rewrite` sends with its default settings, after the SQL.
DEFAULTS = {"min_in_list_items": 1000, "insert_chunk_size": 1000, "enable_in_list_to_temp_table": True,
            "max_insert_sql_bytes": 0, "enable_insert_values_split": True, "enable_case_to_temp_table": False,
            "enable_nested_case_to_temp_table": False}


def in_list_sql(items):
    return ("SELECT * FROM events WHERE user_id IN (" + ", ".join(map(str, range(1, items + 1))) + ");\n").encode()


def insert_sql(size):
    row = "(123456, 'O''Brien \"the\" \\ caf\u00e9', 3.25, NULL)"
    rows = ",\n".join([row] * (size // (len(row.encode()) + 2)))
    return ("INSERT INTO people (id, name, score, note) VALUES\n" + rows + ";\n").encode()


class Server:
    """A fresh quillet-server on a free loopback port, with its own data directory and a saved key."""

    def __init__(self, work):
        self.data_dir = tempfile.mkdtemp(dir=work, prefix="data-")
        self.log_path = os.path.join(self.data_dir, "server.log")
        self.log = open(self.log_path, "w+b")
        self.process = subprocess.Popen([server_bin, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        with open(self.log_path, "rb") as log:
            for _ in range(200):
                first = log.readline()
                if first:
                    break
                subprocess.run(["sleep", "0.05"])
        if not first.startswith(b"listening on "):
            self.process.kill()
            raise SystemExit("server did not start: " + first.decode(errors="replace"))
        self.url = first.split()[2].decode()
        self.config = os.path.join(self.data_dir, "config.json")
        init = subprocess.run(["env", "-i", "QUILLET_CONFIG_PATH=" + self.config, quillet, "auth", "init",
                               "--server-url", self.url, "--json"], capture_output=True, check=True)
        self.key = json.loads(init.stdout)["effective_api_key"]

    def peak_rss(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise SystemExit("no VmHWM for the server")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        if self.process.wait(timeout=60) != 0:
            raise SystemExit("server failed:\n" + open(self.log_path, errors="replace").read()[-2000:])
        self.log.close()
        with open(self.log_path, errors="replace") as log:
            bad = [line for line in log if line.split()[3:4] and not line.split()[3].startswith("2")
                   and line.split()[1] in ("POST", "GET")]
        if bad:
            raise SystemExit("the server answered with errors:\n" + "".join(bad[:5]))


def row(work, name, command):
    """One measured row on a server of its own, so that its peak memory is this row's alone."""
    server = Server(work)
    try:
        seconds, client_peak = measure(command(server), runs)
        server_peak = server.peak_rss()
    finally:
        server.stop()
    return name, seconds, client_peak, server_peak


def print_table(title, rows, size):
    table(title + " (peak RSS: the client's)", [(name, seconds, peak) for name, seconds, peak, _ in rows], size)
    print("  server peak RSS (VmHWM) while serving the row")
    for name, _, _, server_peak in rows:
        print(f"  {name:<44}{server_peak / 2**20:>9.0f}MiB")
    print()


with tempfile.TemporaryDirectory() as work:
    inputs = [("1,000,000-item IN list", in_list_sql(1_000_000)), ("64 MiB INSERT", insert_sql(64 * 2**20))]
    print(f"binaries: {bin_dir}; median of {runs} runs; each row on a fresh server\n")
    for label, sql in inputs:
        sql_path = os.path.join(work, "input.sql")
        with open(sql_path, "wb") as f:
            f.write(sql)
        body_path = os.path.join(work, "body.json")
        with open(body_path, "w") as f:
            json.dump({"sql": sql.decode(), **DEFAULTS}, f, separators=(",", ":"))
        size = len(sql)
        del sql
        for fmt, query in (("json", "json"), ("sql-script", "sql_script")):
            def curl(server):
                return ["curl", "-sf", "-o", "/dev/null", "-X", "POST", "-H", "content-type: application/json",
                        "-H", "x-api-key: " + server.key, "--data-binary", "@" + body_path,
                        f"{server.url}/v1/rewrite?format={query}"]

            def client(server):
                return ["env", "-i", "QUILLET_CONFIG_PATH=" + server.config, quillet, "rewrite",
                        "--file", sql_path, "--format", fmt]

            rows = [row(work, "curl --data-binary @body.json (body prebuilt)", curl),
                    row(work, f"quillet rewrite --format {fmt}", client)]
            print_table(f"{label} ({size / 2**20:.1f} MiB of SQL), --format {fmt}", rows, size)
