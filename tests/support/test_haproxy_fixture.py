"""The throw-away HAProxy fixture: it starts only once every server has passed a check, fails with
its log otherwise, and leaves no process or directory behind, whether the test ends normally or is
killed."""

import http.server
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import urllib.request

from haproxy import SERVED_BY_HEADER, HAProxy, HAProxyError, free_port

HERE = os.path.dirname(os.path.abspath(__file__))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Healthy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200 if self.path == "/healthz" else 404)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Fixture(unittest.TestCase):
    def serve(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Healthy)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def test_starts_only_with_every_server_checked(self):
        live = self.serve()
        cases = [
            # (what, servers, check path, what the error says)
            ("a server not listening", {"a": live, "b": free_port()}, "/healthz", "b is DOWN (L4CON)"),
            ("a server failing its check", {"a": live}, "/missing", "a is DOWN (L7STS)"),
        ]
        for what, servers, path, reason in cases:
            with self.subTest(what):
                balancer = HAProxy(servers, check_path=path)
                with self.assertRaises(HAProxyError) as raised:
                    balancer.start()
                self.assertIn(reason, str(raised.exception))
                self.assertIn("--- its log ends:", str(raised.exception))
                self.assertIsNone(balancer.directory)
        with HAProxy({"a": live}) as balancer:
            self.assertEqual(balancer.states(), {"a": "UP"})
            with urllib.request.urlopen(balancer.url + "/healthz") as answer:
                self.assertEqual(answer.headers[SERVED_BY_HEADER], "a")
            process, directory = balancer.process, balancer.directory
        self.assertFalse(alive(process.pid))
        self.assertFalse(os.path.exists(directory))

    def test_a_killed_test_leaves_nothing_behind(self):
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent("""
                import time
                from haproxy import HAProxy
                from test_haproxy_fixture import Healthy
                import http.server, threading
                server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Healthy)
                threading.Thread(target=server.serve_forever, daemon=True).start()
                balancer = HAProxy({"a": server.server_address[1]}).start()
                print(balancer.process.pid, balancer.directory, flush=True)
                time.sleep(600)
            """)],
            cwd=HERE, stdout=subprocess.PIPE, text=True)
        try:
            pid, directory = child.stdout.readline().split()
            self.assertTrue(alive(int(pid)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        deadline = time.monotonic() + 30
        while (alive(int(pid)) or os.path.exists(directory)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(alive(int(pid)), "haproxy outlived the killed test")
        self.assertFalse(os.path.exists(directory), "haproxy's directory outlived the killed test")


if __name__ == "__main__":
    unittest.main()
