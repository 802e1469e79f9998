"""One workspace cannot take what the others need: body bytes held by the proxy count against the
server's budget and the workspace's share of it, requests in flight and destinations are limited
per workspace (per address with --auth open), /metrics caps its labels per workspace, and a
stopping server does not wait on KILL QUERY requests past its grace period."""

import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import ClickHouse  # noqa: E402
from fake_service import SilentService  # noqa: E402
from server_process import Server  # noqa: E402

MiB = 1 << 20


def start(*args, auth="required"):
    # Loopback upstreams are allowed only where listed.
    return Server(extra_args=("--auth", auth, "--bootstrap", "open", "--upstream-networks", "127.0.0.0/8", *args))


def bootstrap(server, slug):
    status, _, body = server.raw("POST", "/v1/auth/bootstrap", json.dumps({"workspace_slug": slug}).encode())
    assert status == 201, body
    return json.loads(body)["api_key"]


def add_destination(server, key, upstream):
    body = json.dumps({"name": "ch", "upstream_base_url": upstream, "min_in_list_items": 50}).encode()
    return server.raw("POST", "/v1/clickhouse/destinations", body, headers={"x-api-key": key})


def destination(server, key, upstream):
    status, _, answer = add_destination(server, key, upstream)
    assert status == 201, answer
    return json.loads(answer)["id"]


def request(server, method, path, body=None, key=None):
    """(status, headers in lower case, body); a refusal must come at once, never a hang."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        connection.request(method, path, body=body, headers={"x-api-key": key} if key else {})
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


def rewrite(server, key):
    return request(server, "POST", "/v1/rewrite", json.dumps({"sql": "SELECT 1"}).encode(), key)[0]


def proxy_head(dst, key, length=None):
    framing = f"Content-Length: {length}" if length is not None else "Transfer-Encoding: chunked"
    return f"POST /v1/proxy/clickhouse/{dst}/ HTTP/1.1\r\nHost: t\r\nx-api-key: {key}\r\n{framing}\r\n\r\n".encode()


def sql_of(size):
    """SELECT 1 followed by comment lines, `size` bytes in all."""
    line = b"--" + b"x" * 1021 + b"\n"
    return (b"SELECT 1\n" + line * (size // len(line) + 1))[:size]


def answer_of(sock):
    response = http.client.HTTPResponse(sock)
    response.begin()
    return response.status, response.getheader("retry-after"), response.read()


def held_peak(server):
    """The most memory the server has had resident, in bytes."""
    with open(f"/proc/{server.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def send_quietly(sock, data):
    """A refused request's connection may close under the rest of its body."""
    try:
        sock.sendall(data)
    except OSError:
        pass


class HeldBodies(unittest.TestCase):
    """SQL the proxy reads whole is held like a rewrite body: against --max-held-body-bytes and the
    workspace's --max-workspace-held-body-bytes, refused with 503 before it is read."""

    @classmethod
    def setUpClass(cls):
        cls.clickhouse = ClickHouse()
        cls.clickhouse.__enter__()
        try:
            cls.server = start("--max-held-body-bytes", str(10 * MiB), "--max-workspace-held-body-bytes",
                               str(4 * MiB), "--max-proxy-sql-bytes", str(16 * MiB))
            # 0 to 4 hold bodies at once, 5 rewrites meanwhile; 6 and 7 for the other cases.
            cls.keys = [bootstrap(cls.server, f"held-{n}") for n in range(8)]
            cls.dsts = [destination(cls.server, key, cls.clickhouse.url) for key in cls.keys]
        except BaseException:
            cls.clickhouse.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            status, log = cls.server.stop()
            assert status == 0, log
        finally:
            cls.clickhouse.__exit__(None, None, None)

    def test_waiting_bodies_past_the_budget_or_a_share_are_refused_unread(self):
        # Five workspaces open four connections each, announce 4 MiB and send all of it but its
        # last byte. Two bodies fit the budget, one per workspace: every other one gets 503 at once.
        length = 4 * MiB
        body = sql_of(length)
        peak_before = held_peak(self.server)
        waiting = []
        for _ in range(4):
            for n in range(5):
                sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
                sock.sendall(proxy_head(self.dsts[n], self.keys[n], length))
                send_quietly(sock, body[:-1])
                waiting.append((n, sock))
        try:
            unanswered = [sock for _, sock in waiting]
            answered = []
            deadline = time.monotonic() + 60
            while len(answered) < 18 and time.monotonic() < deadline:
                readable, _, _ = select.select(unanswered, [], [], 1)
                for sock in readable:
                    unanswered.remove(sock)
                    answered.append(sock)
            self.assertEqual(len(answered), 18, "requests past the budget were not refused")
            # Held bodies leave room for another workspace's rewrite.
            self.assertEqual(rewrite(self.server, self.keys[5]), 200)
            for sock in answered:
                status, retry_after, text = answer_of(sock)
                self.assertEqual((status, retry_after), (503, "1"), text)
                self.assertEqual(text.count(b"\n"), 1, text)
            # The two held bodies complete and are forwarded.
            for sock in unanswered:
                sock.sendall(body[-1:])
                status, _, text = answer_of(sock)
                self.assertNotEqual(status, 503, text)
            holders = {n for n, sock in waiting if sock in unanswered}
            self.assertEqual(len(holders), 2)
            if "ASAN_OPTIONS" not in os.environ:  # the sanitizers keep freed memory aside
                # Twenty bodies of 4 MiB were sent; only two were held.
                self.assertLess(held_peak(self.server) - peak_before, 40 * MiB)
        finally:
            for _, sock in waiting:
                sock.close()

    def test_a_chunked_body_is_refused_as_it_passes_the_share(self):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        with sock:
            sock.sendall(proxy_head(self.dsts[6], self.keys[6]))
            body = sql_of(5 * MiB)
            for start in range(0, len(body), 256 * 1024):
                piece = body[start:start + 256 * 1024]
                send_quietly(sock, b"%x\r\n" % len(piece) + piece + b"\r\n")
            send_quietly(sock, b"0\r\n\r\n")
            status, retry_after, text = answer_of(sock)
            self.assertEqual((status, retry_after), (503, "1"), text)

    def test_a_client_that_leaves_gives_its_share_back(self):
        length = 4 * MiB
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        sock.sendall(proxy_head(self.dsts[7], self.keys[7], length))
        sock.sendall(sql_of(length)[:MiB])
        sock.close()
        deadline = time.monotonic() + 30
        while True:
            status, _, text = request(self.server, "POST", f"/v1/proxy/clickhouse/{self.dsts[7]}/", sql_of(length),
                                      self.keys[7])
            if status != 503:
                break
            self.assertLess(time.monotonic(), deadline, "the share was never given back")
            time.sleep(0.1)


class RequestsInFlight(unittest.TestCase):
    """--max-workspace-requests counts proxied requests and rewrites from admission to answer,
    those waiting on an upstream that never answers included."""

    def test_a_caller_past_its_requests_gets_429_and_others_are_served(self):
        with ClickHouse() as clickhouse:
            # Where keys are required a workspace is the caller; where they are not, an address is.
            cases = [("required", "the same workspace", 0), ("open", "another workspace, same address", 1)]
            for auth, name, third in cases:
                with self.subTest(auth=auth, third=name), SilentService() as silent:
                    server = start("--max-workspace-requests", "2", auth=auth)
                    try:
                        self.check_share(server, clickhouse, silent, third, auth == "required")
                    finally:
                        status, log = server.stop()
                        self.assertEqual(status, 0, log)

    def check_share(self, server, clickhouse, silent, third, by_workspace):
        keys = [bootstrap(server, f"flight-{n}") for n in range(2)]
        stalled = destination(server, keys[0], silent.url)
        served = [destination(server, key, clickhouse.url) for key in keys]
        clients = []
        for _ in range(2):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
            sock.sendall(proxy_head(stalled, keys[0], 8) + b"SELECT 1")
            clients.append(sock)
        try:
            self.assertTrue(silent.wait_for(2), "the stalled requests never reached the upstream")
            status, headers, text = request(server, "POST", f"/v1/proxy/clickhouse/{served[third]}/", b"SELECT 1",
                                            keys[third])
            self.assertEqual((status, headers.get("retry-after")), (429, "1"), text)
            self.assertIn("in flight", json.loads(text)["error"])
            self.assertEqual(rewrite(server, keys[third]), 429)
            self.assertEqual(request(server, "GET", "/healthz")[0], 200)
            if by_workspace:
                status, _, text = request(server, "POST", f"/v1/proxy/clickhouse/{served[1]}/", b"SELECT 1", keys[1])
                self.assertEqual((status, text), (200, b"1\n"))
                self.assertEqual(rewrite(server, keys[1]), 200)
        finally:
            for sock in clients:
                sock.close()
        # A client that leaves gives its place back.
        deadline = time.monotonic() + 30
        while rewrite(server, keys[third]) == 429:
            self.assertLess(time.monotonic(), deadline, "the places were never given back")
            time.sleep(0.1)


class Destinations(unittest.TestCase):
    def test_a_workspace_has_at_most_max_destinations_even_when_created_at_once(self):
        server = start("--max-destinations", "3")
        try:
            keys = [bootstrap(server, f"dst-{n}") for n in range(2)]
            answers = []
            threads = [threading.Thread(target=lambda: answers.append(add_destination(server, keys[0],
                                                                                      "http://127.0.0.1:9/")))
                       for _ in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(sorted(status for status, _, _ in answers), [201] * 3 + [409] * 5)
            for status, _, text in answers:
                if status == 409:
                    self.assertIn("3 destinations", json.loads(text)["error"])
            status, _, listed = request(server, "GET", "/v1/clickhouse/destinations", key=keys[0])
            self.assertEqual(len(json.loads(listed)["destinations"]), 3)
            # Another workspace's count is its own, and a deleted destination makes room.
            self.assertEqual(add_destination(server, keys[1], "http://127.0.0.1:9/")[0], 201)
            first = json.loads(listed)["destinations"][0]["id"]
            self.assertEqual(request(server, "DELETE", f"/v1/clickhouse/destinations/{first}", key=keys[0])[0], 200)
            self.assertEqual(add_destination(server, keys[0], "http://127.0.0.1:9/")[0], 201)
        finally:
            status, log = server.stop()
            self.assertEqual(status, 0, log)


class MetricsLabels(unittest.TestCase):
    def test_the_label_cap_is_per_workspace(self):
        with ClickHouse() as clickhouse:
            server = start("--max-metrics-destinations", "2")
            try:
                keys = [bootstrap(server, f"metrics-{n}") for n in range(2)]
                many = [destination(server, keys[0], clickhouse.url) for _ in range(3)]
                own = destination(server, keys[1], clickhouse.url)
                for key, dst in [(keys[0], d) for d in many] + [(keys[1], own)]:
                    status, _, text = request(server, "POST", f"/v1/proxy/clickhouse/{dst}/", b"SELECT 1", key)
                    self.assertEqual(status, 200, text)
                _, _, text = request(server, "GET", "/metrics")
                counted = {}
                for line in text.decode().splitlines():
                    if line.startswith("quillet_proxy_requests_total{"):
                        labels, value = line.rsplit(" ", 1)
                        counted[labels.split('"')[1]] = int(value)
                self.assertEqual(counted, {many[0]: 1, many[1]: 1, own: 1, "other": 1})
            finally:
                status, log = server.stop()
                self.assertEqual(status, 0, log)


class Shutdown(unittest.TestCase):
    def test_kills_left_unanswered_do_not_outlast_the_grace(self):
        with SilentService() as silent:
            server = start("--shutdown-grace", "1")
            try:
                key = bootstrap(server, "shutdown")
                dst = destination(server, key, silent.url)
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
                sock.sendall(proxy_head(dst, key, 8) + b"SELECT 1")
                self.assertTrue(silent.wait_for(1), "the query never reached the upstream")
                sock.close()
                # The client left: the proxy sends KILL QUERY, which the upstream never answers.
                self.assertTrue(silent.wait_for(2), "no KILL QUERY was sent")
                self.assertIn(b"KILL QUERY", silent.requests[1])
            except BaseException:
                server.process.kill()
                raise
            server.process.send_signal(signal.SIGTERM)
            try:
                _, log = server.process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                server.process.kill()
                self.fail("the server waited on the KILL past its grace period")
            shutil.rmtree(server.data_dir, ignore_errors=True)
            self.assertEqual(server.process.returncode, 0)
            self.assertIn("1 KILL QUERY request abandoned", log.decode())


if __name__ == "__main__":
    unittest.main()
