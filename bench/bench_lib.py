"""Small helpers shared by the benchmarks: a canned loopback server and a measuring runner."""

import http.server
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import threading
import time


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A rewritten query may be this much slower than the original before a bench calls it slower.
SLOWER_BEYOND_NOISE = 1.10


def add_binary_args(parser):
    """--quillet and --server, the release build's by default."""
    parser.add_argument("--quillet", default=os.path.join(ROOT, "build/release/quillet"))
    parser.add_argument("--server", default=os.path.join(ROOT, "build/release/quillet-server"))


def verdict(failures, ok_text="the rewritten query is never more than"):
    """Prints the failures and the verdict; returns the exit status."""
    print()
    for failure in failures:
        print("FAIL: " + failure)
    print("FAIL" if failures else f"OK: {ok_text} {(SLOWER_BEYOND_NOISE - 1) * 100:.0f}% slower than the original")
    return 1 if failures else 0


class CannedServer:
    """Answers every request at once with the same status, content type and body; reads the request
    body whole first, as a real service would."""

    def __init__(self, body, content_type="application/json", status=200):
        canned = body

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # The head and the body go out in two writes: without this, Nagle's algorithm and the
                # client's delayed acknowledgement add 40 ms to every answer.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                remaining = length
                while remaining:
                    chunk = self.rfile.read(min(remaining, 1 << 20))
                    if not chunk:
                        break
                    remaining -= len(chunk)
                self.send_response_only(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(canned)))
                self.end_headers()
                self.wfile.write(canned)

            do_GET = do_POST = _answer

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


PEAK_RSS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peak_rss.py")


def measure(command, runs, shell=False, stdout=subprocess.DEVNULL):
    """Median wall time in seconds and the largest peak resident set (bytes) over `runs` runs.
    For a shell pipeline the peak is that of its largest member, not the sum."""
    argv = ["/bin/bash", "-c", command] if shell else list(command)
    times, peaks = [], []
    for _ in range(runs):
        process = subprocess.run([sys.executable, PEAK_RSS, *argv], stdout=stdout, stderr=subprocess.PIPE)
        if process.returncode != 0:
            raise SystemExit(f"{command!r} failed: {process.stderr.decode(errors='replace')}")
        elapsed, peak = process.stderr.decode().rsplit("measured ", 1)[1].split()
        times.append(float(elapsed))
        peaks.append(int(peak))
    return statistics.median(times), max(peaks)


def table(title, rows, size=None):
    """rows: (name, seconds, peak bytes). The first row is the baseline."""
    print(title)
    base = rows[0][1]
    header = f"  {'':<44}{'median':>10}{'vs first':>10}"
    if size:
        header += f"{'MB/s':>9}"
    header += f"{'peak RSS':>11}"
    print(header)
    for name, seconds, peak in rows:
        line = f"  {name:<44}{seconds * 1e3:>8.1f}ms{base / seconds:>9.2f}x"
        if size:
            line += f"{size / seconds / 1e6:>9.0f}"
        line += f"{peak / 2**20:>9.0f}MiB"
        print(line)
    print()


class RewriteService:
    """quillet-server on a free loopback port with a throw-away data directory, and a quillet
    configuration holding a key for it; rewrites files for one dialect (None: no dialect)."""

    def __init__(self, server, quillet, work, rules, dialect):
        self.server, self.quillet, self.work = server, quillet, work
        self.rules, self.dialect = rules, dialect
        self.process = None
        self.env = {name: value for name, value in os.environ.items() if not name.startswith("QUILLET_")}
        self.env["QUILLET_CONFIG_PATH"] = os.path.join(work, "config.json")

    def start(self):
        log_path = os.path.join(self.work, "server.log")
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(
                [self.server, "--listen", "127.0.0.1:0", "--data-dir", os.path.join(self.work, "data")],
                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        self.url = None
        for _ in range(100):
            with open(log_path) as log:
                for line in log:
                    if line.startswith("listening on http:"):
                        self.url = line.split()[2]
            if self.url or self.process.poll() is not None:
                break
            time.sleep(0.1)
        if not self.url:
            with open(log_path) as log:
                raise SystemExit("quillet-server did not start:\n" + log.read())
        self._quillet("auth", "init", "--server-url", self.url, "--workspace", "rewrite-bench")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def _quillet(self, *args):
        process = subprocess.run([self.quillet, *args], capture_output=True, text=True, env=self.env)
        if process.returncode != 0:
            raise SystemExit(f"quillet {args[0]} failed: {process.stderr.strip()}")
        return process.stdout

    def rewrite(self, sql_path, out_path, extra_args=()):
        """Writes the rewritten script to `out_path`; returns the rewrite's JSON answer without its
        statements (the rules applied and the rules left out, with their reasons). `extra_args` go
        to `quillet rewrite` as they are."""
        common = ["rewrite", "--server-url", self.url, "--file", sql_path, *extra_args]
        if self.dialect:
            common += ["--dialect", self.dialect]
        for rule in self.rules:
            common += ["--rule", rule]
        with open(out_path, "w") as f:
            f.write(self._quillet(*common, "--format", "sql-script"))
        answer = json.loads(self._quillet(*common, "--format", "json"))
        answer.pop("statements", None)
        return answer


def list_items(size, item_range, shape="random"):
    generator = random.Random(size)
    if shape == "random":
        return generator.sample(range(1, item_range + 1), size)
    # Runs of 50 to 5,000 consecutive ids with gaps of up to 1,000 between them.
    values, at = [], generator.randrange(1, 1000)
    while len(values) < size:
        length = min(generator.randrange(50, 5001), size - len(values))
        values.extend(range(at, at + length))
        at += length + generator.randrange(1, 1001)
    generator.shuffle(values)
    return values


# A query whose first run takes longer than this is not run again: one run of several seconds says
# enough, and three would take minutes at a million items.
ONE_RUN_ABOVE_SECONDS = 5.0


def time_interleaved(run, keys, runs):
    """(median seconds, runs made, output) of `run(key)` for each key, runs interleaved so that a slow
    spell on this shared machine falls on all of them. `run` returns (seconds, output). A key whose
    first run is long runs once."""
    times = {key: [] for key in keys}
    outputs = {}
    for round_number in range(runs):
        for key in keys:
            if round_number > 0 and times[key][0] > ONE_RUN_ABOVE_SECONDS:
                continue
            seconds, output = run(key)
            times[key].append(seconds)
            outputs.setdefault(key, output)
    return [(statistics.median(times[key]), len(times[key]), outputs[key]) for key in keys]


def runs_note(count, runs):
    return "" if count == runs else f" ({count} run)" if count == 1 else f" ({count} runs)"
