"""The transport under load and abuse: body limits per endpoint, bytes held, connections,
idle and head timeouts, rewrites off the I/O threads, and stopping."""

import json
import os
import select
import signal
import socket
import time
import unittest

from server_process import Server
from test_server import RawConnection


def rewrite_body(size):
    """A valid rewrite body of exactly `size` bytes: a short query and a long comment."""
    shell = json.dumps({"sql": "SELECT 1 /*  */"}).encode()
    body = json.dumps({"sql": "SELECT 1 /* " + "x" * (size - len(shell)) + " */"}).encode()
    assert len(body) == size
    return body


def post_head(path, length=None, chunked=False, extra=""):
    head = f"POST {path} HTTP/1.1\r\nHost: t\r\nx-workspace: w\r\nContent-Type: application/json\r\n{extra}"
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
    else:
        head += f"Content-Length: {length}\r\n"
    return head.encode() + b"\r\n"


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def ended_without_answer(connection):
    """True when the server closed the connection having sent nothing."""
    try:
        return connection.sock.recv(65536) == b""
    except ConnectionResetError:
        return True


def start_upload(connection, length, part):
    """A rewrite whose head the server has taken, with `part` of its body sent."""
    connection.send(post_head("/v1/rewrite", length, extra="Expect: 100-continue\r\n"))
    status, _, answer = connection.read_response()
    assert status == 100, (status, answer)
    connection.send(part)


def read_head(connection):
    """The status line and headers of the next answer, without its body."""
    while b"\r\n\r\n" not in connection.pending:
        piece = connection.sock.recv(65536)
        if not piece:
            raise AssertionError("connection closed before an answer")
        connection.pending += piece
    return connection.pending.split(b"\r\n\r\n", 1)[0]


def send_quietly(connection, data):
    """Sends what the server still takes; it may have closed the connection already."""
    try:
        connection.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


class ServerTest(unittest.TestCase):
    def start(self, *args):
        server = Server(extra_args=list(args))
        self.addCleanup(self.stop_cleanly, server)
        return server

    def stop_cleanly(self, server):
        if server.process.poll() is None:
            status, log = server.stop()
            self.assertEqual(status, 0, log)

    def connect(self, server):
        connection = RawConnection(server.port)
        self.addCleanup(connection.close)
        return connection


class BodyLimits(ServerTest):
    def test_only_rewrite_takes_the_large_limit(self):
        server = self.start("--max-small-body-bytes", "1024", "--max-body-bytes", "4096")
        body = b"{" + b" " * 2046 + b"}"
        cases = [
            ("POST", "/v1/auth/bootstrap", body, 413),
            ("GET", "/healthz", body, 413),
            ("POST", "/v1/rewrite", rewrite_body(2048), 200),
            ("POST", "/v1/auth/bootstrap", b"{}", 201),
            ("POST", "/v1/rewrite", rewrite_body(5000), 413),
        ]
        for method, path, payload, expected in cases:
            with self.subTest(method=method, path=path, size=len(payload)):
                status, _, answer = server.raw(method, path, payload, {"x-workspace": "w"})
                self.assertEqual(status, expected, answer)
                if status == 413:
                    self.assertEqual(json.loads(answer), {"error": "request body too large"})


class HeldBytes(ServerTest):
    LENGTH = 60_000

    def test_requests_past_the_total_get_503_and_their_body_is_not_read(self):
        server = self.start("--max-held-body-bytes", "100000", "--max-body-bytes", "1000000")
        body = rewrite_body(self.LENGTH)
        first = self.connect(server)
        start_upload(first, self.LENGTH, body[:1000])

        # (how the second request sends its body, what it sends before the answer)
        cases = [
            ("announced", post_head("/v1/rewrite", self.LENGTH) + body[:1000]),
            ("chunked", post_head("/v1/rewrite", chunked=True) + b"".join(
                chunk(body[i:i + 10_000]) for i in range(0, self.LENGTH, 10_000))),
        ]
        for name, request in cases:
            with self.subTest(name):
                second = self.connect(server)
                send_quietly(second, request)
                status, headers, answer = second.read_response()
                self.assertEqual(status, 503, answer)
                self.assertEqual(headers.get("retry-after"), "1")
                self.assertIn("too much request data", json.loads(answer)["error"])
                self.assertTrue(second.closed_by_server())

        # The first request goes on; once answered, its bytes are free for the next one, which
        # the server reads only after writing that answer.
        first.send(body[1000:])
        status, _, answer = first.read_response()
        self.assertEqual(status, 200, answer)
        first.send(post_head("/v1/rewrite", self.LENGTH) + body)
        self.assertEqual(first.read_response()[0], 200)


class Connections(ServerTest):
    def test_past_the_limit_a_connection_is_turned_away_and_the_others_are_served(self):
        server = self.start("--max-connections", "4")
        healthz = b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"
        served = [self.connect(server) for _ in range(4)]
        for connection in served:
            connection.send(healthz)
            self.assertEqual(connection.read_response()[0], 200)

        fifth = self.connect(server)
        status, headers, answer = fifth.read_response()
        self.assertEqual(status, 503, answer)
        self.assertEqual(headers.get("connection"), "close")
        self.assertTrue(fifth.closed_by_server())
        for connection in served:
            connection.send(healthz)
            self.assertEqual(connection.read_response()[0], 200)

        # One closes: its place goes to the next connection, once the server has seen it go.
        served.pop().close()
        for _ in range(100):
            replacement = self.connect(server)
            replacement.send(healthz)
            try:
                status = replacement.read_response()[0]
            except (AssertionError, ConnectionResetError):
                status = None
            if status == 200:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200)


class Timeouts(ServerTest):
    def test_idle_timeout_cuts_only_a_transfer_that_stops(self):
        # Each piece comes well within the timeout, so that a busy machine that runs the sender
        # late does not cut the steady transfer; together they take longer than the timeout.
        server = self.start("--idle-timeout", "2", "--max-body-bytes", "20000000")
        body = rewrite_body(6000)

        steady = self.connect(server)
        steady.send(post_head("/v1/rewrite", len(body)))
        for i in range(0, len(body), 1000):  # six pieces, 0.5 s apart: 3 s, longer than the timeout
            time.sleep(0.5)
            steady.send(body[i:i + 1000])
        status, _, answer = steady.read_response()
        self.assertEqual(status, 200, answer)

        stalled = self.connect(server)
        stalled.send(post_head("/v1/rewrite", len(body)) + body[:1000])
        self.assertTrue(ended_without_answer(stalled))

        # A large answer taken slowly: the server's socket buffer fills and each piece waits for
        # the reader, which keeps reading for longer than the timeout.
        reader = socket.socket()
        self.addCleanup(reader.close)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        reader.settimeout(10)
        reader.connect(("127.0.0.1", server.port))
        large = rewrite_body(8_000_000)
        reader.sendall(post_head("/v1/rewrite", len(large)) + large)
        received = b""
        while b"\r\n\r\n" not in received:
            received += reader.recv(65536)
        head, rest = received.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")))
        self.assertGreater(length, len(large))
        got = len(rest)
        while got < length:
            piece = reader.recv(65536)
            self.assertNotEqual(piece, b"", f"cut after {got} of {length} bytes")
            got += len(piece)
            time.sleep(0.05)

    def test_head_timeout_cuts_a_head_sent_slowly(self):
        server = self.start("--head-timeout", "1")
        connection = self.connect(server)
        for byte in b"GET /healthz HTTP/1.1\r\nX-Padding: " + b"p" * 20 + b"\r\nHost: t\r\n\r\n":
            send_quietly(connection, bytes([byte]))
            time.sleep(0.05)
        self.assertTrue(ended_without_answer(connection))
        # A head that comes whole is answered on a fresh connection, and again after a pause
        # longer than the head timeout on a connection at rest.
        fresh = self.connect(server)
        fresh.send(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
        self.assertEqual(fresh.read_response()[0], 200)
        time.sleep(1.5)
        fresh.send(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
        self.assertEqual(fresh.read_response()[0], 200)


class Workers(ServerTest):
    def test_healthz_is_answered_while_rewrites_take_every_worker(self):
        server = self.start("--workers", "1", "--max-body-bytes", "10000000")
        sql = "SELECT * FROM t WHERE " + " OR ".join(f"c IN ({i}, {i + 1})" for i in range(100_000))
        body = json.dumps({"sql": sql, "min_in_list_items": 1}).encode()
        # Three rewrites per I/O thread, all for the one worker: a server running them on its I/O
        # threads would answer most of them before /healthz, whose read comes last in its queue.
        rewrites = []
        for _ in range(3 * max(2, os.cpu_count() or 1)):
            connection = self.connect(server)
            connection.send(post_head("/v1/rewrite", len(body)) + body)
            rewrites.append(connection)
        time.sleep(0.3)  # lets the server finish reading the bodies and set to work on them
        health = self.connect(server)
        health.send(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
        self.assertEqual(health.read_response()[0], 200)
        answered, _, _ = select.select([c.sock for c in rewrites], [], [], 0)
        self.assertLess(len(answered), len(rewrites) // 2, "/healthz waited behind the rewrites")
        for connection in rewrites:
            connection.sock.settimeout(300)
            self.assertTrue(read_head(connection).startswith(b"HTTP/1.1 200 "))


class Stopping(ServerTest):
    def test_stop_closes_connections_at_rest_and_lets_requests_in_progress_finish(self):
        # (whether the upload in progress is finished after the signal, exit status, log)
        cases = [
            (True, 0, "stopped\n"),
            (False, 1, "1 request abandoned"),
        ]
        for finish, exit_status, logged in cases:
            with self.subTest(finish=finish):
                server = self.start("--shutdown-grace", "1")
                at_rest = self.connect(server)
                at_rest.send(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
                self.assertEqual(at_rest.read_response()[0], 200)
                uploading = self.connect(server)
                body = rewrite_body(2000)
                start_upload(uploading, len(body), body[:1000])

                server.process.send_signal(signal.SIGTERM)
                self.assertTrue(at_rest.closed_by_server())
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", server.port), timeout=10).close()
                if finish:
                    uploading.send(body[1000:])
                    status, headers, answer = uploading.read_response()
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(headers.get("connection"), "close")
                    uploading.close()
                status, log = server.stop()
                self.assertEqual(status, exit_status, log)
                self.assertIn(logged, log)


if __name__ == "__main__":
    unittest.main()
