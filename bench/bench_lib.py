"""Small helpers shared by the benchmarks: a canned loopback server and a measuring runner."""

import http.server
import os
import socket
import statistics
import subprocess
import sys
import threading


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
