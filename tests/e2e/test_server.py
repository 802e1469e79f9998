"""The real quillet against the real quillet-server: every command, and the bad inputs."""

import json
import os
import socket
import time
import unittest

from harness import TempConfigCase
from server_process import MAX_BODY, Server


class ServerCase(TempConfigCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        status, log = cls.server.stop()
        assert status == 0, log

    def init(self, *args):
        result = self.quillet("auth", "init", "--server-url", self.server.url, "--json", *args)
        self.assertEqual(result.status, 0, result)
        return json.loads(result.stdout)

    def saved(self):
        with open(self.config_path, "rb") as f:
            return f.read()

    def ch(self, *args):
        return self.quillet("clickhouse", *args)


class Commands(ServerCase):
    def test_auth_init_then_every_clickhouse_command(self):
        status = self.init("--workspace", "e2e-commands", "--label", "ci")
        self.assertEqual(status["workspace_slug"], "e2e-commands")
        key = status["effective_api_key"]
        self.assertTrue(key.startswith("qlt_"))
        self.assertEqual(status["effective_api_key_preview"], key[:4] + "..." + key[-4:])

        added = self.ch("add", "--name", "prod", "--upstream", "https://10.20.30.40:8443/", "--json")
        self.assertEqual(added.status, 0, added)
        destination = json.loads(added.stdout)
        self.assertEqual(destination["min_in_list_items"], 1000)
        ident = destination["id"]
        self.assertEqual(destination["proxy_path"], f"/v1/proxy/clickhouse/{ident}/")
        self.assertEqual(destination["proxy_base_url"], f"{self.server.url}/v1/proxy/clickhouse/{ident}/")

        text = self.ch("get", ident)
        self.assertEqual(text.status, 0, text)
        self.assertIn(b"Raw HTTP requests to that proxy also need your Quillet API key in X-API-Key", text.stdout)

        updated = self.ch("update", ident, "--min-in-list-items", "0", "--json")
        self.assertEqual(updated.status, 0, updated)
        self.assertEqual(json.loads(updated.stdout)["min_in_list_items"], 0)
        self.assertEqual(json.loads(updated.stdout)["name"], "prod")

        listed = json.loads(self.ch("list", "--json").stdout)
        self.assertEqual([d["id"] for d in listed["destinations"]], [ident])

        deleted = self.ch("delete", ident)
        self.assertEqual(deleted.status, 0, deleted)
        self.assertEqual(json.loads(self.ch("list", "--json").stdout), {"destinations": []})
        missing = self.ch("get", ident)
        self.assertEqual(missing.status, 1)
        self.assertIn(b"404", missing.stderr)

    def test_rewrite_both_formats_with_key_and_open(self):
        self.init()
        sql = b"SELECT * FROM t WHERE id IN (1, 2, 3)"
        as_json = self.quillet("rewrite", "--min-in-list-items", "2", stdin=sql)
        self.assertEqual(as_json.status, 0, as_json)
        answer = json.loads(as_json.stdout)
        self.assertEqual([s["role"] for s in answer["statements"]], ["setup", "setup", "query", "cleanup"])
        self.assertEqual(answer["applied"][0]["rule"], "in_list_to_temp_table")
        self.assertEqual(answer["applied"][0]["items"], 3)
        self.assertEqual(answer["bytes_in"], len(sql))

        script = self.quillet("rewrite", "--format", "sql-script", "--min-in-list-items", "2", stdin=sql)
        self.assertEqual(script.status, 0, script)
        self.assertTrue(script.stdout.startswith(b"CREATE TEMPORARY TABLE"), script)

        # Without a key the loopback server serves the workspace header alone.
        os.remove(self.config_path)
        open_run = self.quillet("rewrite", "--server-url", self.server.url, "--workspace", "w", stdin=b"SELECT 1")
        self.assertEqual(open_run.status, 0, open_run)

    def test_unlexable_sql_names_its_place(self):
        self.init()
        result = self.quillet("rewrite", stdin=b"SELECT 1;\nSELECT 'open")
        self.assertEqual(result.status, 1)
        self.assertIn(b"400", result.stderr)
        self.assertIn(b"line 2, column 8", result.stderr)


class BadInput(ServerCase):
    def test_keys_and_workspaces(self):
        self.init("--workspace", "e2e-owner")
        ident = json.loads(self.ch("add", "--name", "p", "--upstream", "http://10.20.30.41:8123", "--json").stdout)["id"]
        owner_config = self.saved()

        taken = self.quillet("auth", "init", "--server-url", self.server.url, "--workspace", "e2e-owner")
        self.assertEqual(taken.status, 1)
        self.assertIn(b"409", taken.stderr)
        self.assertEqual(self.saved(), owner_config)  # nothing saved

        self.init()  # another workspace
        for args in (["get", ident], ["update", ident, "--name", "mine"], ["delete", ident]):
            with self.subTest(args=args):
                result = self.ch(*args)
                self.assertEqual(result.status, 1, result)
                self.assertIn(b"404", result.stderr)

        unknown = self.ch("list", "--api-key", "qlt_not-a-key")
        self.assertIn(b"401", unknown.stderr)
        unknown_rewrite = self.quillet("rewrite", "--api-key", "qlt_not-a-key", stdin=b"SELECT 1")
        self.assertIn(b"401", unknown_rewrite.stderr)
        status, _, _ = self.server.raw("GET", "/v1/clickhouse/destinations")
        self.assertEqual(status, 401)

    def test_raw_requests(self):
        key = self.init()["effective_api_key"]
        auth = {"x-api-key": key, "content-type": "application/json"}
        cases = [
            ("POST", "/v1/clickhouse/destinations", b'{"name":"p",', auth, 400),
            ("POST", "/v1/clickhouse/destinations", b'{"name":1,"upstream_base_url":"http://c"}', auth, 400),
            ("POST", "/v1/clickhouse/destinations", b'{"name":"p"}', auth, 400),
            ("POST", "/v1/clickhouse/destinations", b'{"name":"p","upstream_base_url":"file:///x"}', auth, 400),
            ("POST", "/v1/rewrite", b'{"sql":"SELECT 1","min_in_list_items":-3}', auth, 400),
            ("POST", "/v1/rewrite", b'{"sql":"' + b"x" * MAX_BODY + b'"}', auth, 413),
            ("PUT", "/v1/clickhouse/destinations", b"", auth, 405),
            ("GET", "/v1/nothing", None, {}, 404),
            ("GET", "/healthz", None, {}, 200),
        ]
        for method, path, body, headers, expected in cases:
            with self.subTest(method=method, path=path, body=body[:40] if body else body):
                status, content_type, answer = self.server.raw(method, path, body, headers)
                self.assertEqual(status, expected, answer)
                self.assertEqual(content_type, "application/json")
                if status >= 400:
                    self.assertIsInstance(json.loads(answer)["error"], str)


class RawConnection:
    """One HTTP/1.1 connection driven byte by byte, to see what the server says and when."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_response(self):
        """(status, headers, body) of the next response; a 1xx has no body."""
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed before a response head: {self.pending!r}")
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = 0 if status < 200 else int(headers.get("content-length", 0))
        while len(self.pending) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed inside a response body")
            self.pending += chunk
        body, self.pending = self.pending[:length], self.pending[length:]
        return status, headers, body

    def closed_by_server(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class ExpectContinue(ServerCase):
    def test_head_is_judged_before_the_body_is_sent(self):
        key = self.init()["effective_api_key"]
        body = b'{"name":"p","upstream_base_url":"http://10.20.30.41:8123"}'
        # (path, headers, Content-Length, the first answer the server sends while the body is held back)
        cases = [
            ("/v1/clickhouse/destinations", {"x-api-key": key}, len(body), 100),
            ("/v1/clickhouse/destinations", {"x-api-key": "qlt_unknown"}, len(body), 401),
            ("/v1/clickhouse/destinations", {}, len(body), 401),
            ("/v1/rewrite", {"x-api-key": "qlt_unknown"}, len(body), 401),
            ("/v1/clickhouse/destinations", {"x-api-key": key}, MAX_BODY + 1, 413),
            ("/v1/nothing", {"x-api-key": key}, len(body), 404),
        ]
        for path, headers, length, expected in cases:
            with self.subTest(path=path, headers=list(headers.values()), length=length):
                connection = RawConnection(self.server.port)
                try:
                    head = f"POST {path} HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                    head += f"Content-Type: application/json\r\nContent-Length: {length}\r\n"
                    head += "".join(f"{name}: {value}\r\n" for name, value in headers.items())
                    connection.send(head.encode() + b"\r\n")
                    status, _, answer = connection.read_response()
                    self.assertEqual(status, expected, answer)
                    if expected != 100:
                        self.assertIsInstance(json.loads(answer)["error"], str)
                        # The body was never read, so the connection cannot carry another request.
                        self.assertTrue(connection.closed_by_server())
                        continue
                    connection.send(body)
                    status, _, answer = connection.read_response()
                    self.assertEqual(status, 201, answer)
                    self.assertEqual(json.loads(answer)["name"], "p")
                    # The body was read exactly: the connection goes on with the next request.
                    connection.send(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n")
                    self.assertEqual(connection.read_response()[0], 200)
                finally:
                    connection.close()


class Framing(ServerCase):
    def test_only_a_last_chunked_coding_frames_a_body(self):
        smuggled = b"GET /v1/smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        # Transfer-Encoding lines that leave the body's end unknown: whatever follows the head
        # must never be taken for a request of its own.
        refused = [
            ([b"xchunked"], 400),
            ([b"chunked, identity"], 400),
            ([b"identity"], 400),
            ([b"gzip"], 400),
            ([b"chunked", b"identity"], 400),  # the same list over two lines
            ([b"chunked, chunked"], 400),
            # The end is known, but a coding before chunked is not understood.
            ([b"gzip, chunked"], 501),
            ([b"gzip", b"chunked"], 501),
            ([b"identity, chunked"], 501),
        ]
        for codings, expected in refused:
            with self.subTest(codings=codings):
                connection = RawConnection(self.server.port)
                try:
                    head = b"POST /v1/auth/bootstrap HTTP/1.1\r\nHost: x\r\n"
                    head += b"".join(b"Transfer-Encoding: " + coding + b"\r\n" for coding in codings)
                    connection.send(head + b"\r\n" + smuggled)
                    status, headers, answer = connection.read_response()
                    self.assertEqual(status, expected, answer)
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertIsInstance(json.loads(answer)["error"], str)
                    self.assertEqual(connection.pending, b"")
                    self.assertTrue(connection.closed_by_server())
                finally:
                    connection.close()

        for coding in (b"chunked", b"Chunked"):
            with self.subTest(coding=coding):
                connection = RawConnection(self.server.port)
                try:
                    connection.send(b"POST /v1/auth/bootstrap HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding +
                                    b"\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
                    status, _, answer = connection.read_response()
                    self.assertEqual(status, 201, answer)
                    self.assertTrue(json.loads(answer)["api_key"].startswith("qlt_"))
                    # The body ended where the chunks said: the next request is read as one.
                    connection.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(connection.read_response()[0], 200)
                finally:
                    connection.close()


# The sanitizers' runtime opens descriptors of its own (to check memory, to report), and at the
# limit it reports a fault that is not there and stops the server.
@unittest.skipIf("ASAN_OPTIONS" in os.environ, "the sanitizers need descriptors the test takes away")
class DescriptorLimit(unittest.TestCase):
    LIMIT = 64
    # An idle server uses next to nothing; one that retries a failing accept at once uses a whole core.
    MAX_IDLE_CPU_SECONDS = 0.3

    def test_accept_waits_while_out_of_descriptors(self):
        server = Server(descriptor_limit=self.LIMIT)
        try:
            idle = []
            try:
                for _ in range(self.LIMIT + 36):
                    idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
                time.sleep(0.2)  # lets the server take connections up to its limit
                before = server.cpu_seconds()
                time.sleep(1)
                spent = server.cpu_seconds() - before
            finally:
                for connection in idle:
                    connection.close()
            self.assertLess(spent, self.MAX_IDLE_CPU_SECONDS)
            # With descriptors free again, connections are taken once more.
            status, _, _ = server.raw("GET", "/healthz")
            self.assertEqual(status, 200)
        finally:
            exit_status, log = server.stop()
        self.assertEqual(exit_status, 0, log)


class Lifecycle(unittest.TestCase):
    def test_log_never_holds_a_key_and_stop_is_clean(self):
        for log_format in ("text", "json"):
            with self.subTest(log_format):
                server = Server(extra_args=("--log-format", log_format))
                status, _, body = server.raw("POST", "/v1/auth/bootstrap", b"{}")
                self.assertEqual(status, 201)
                key = json.loads(body)["api_key"]
                server.raw("GET", "/v1/clickhouse/destinations", headers={"x-api-key": key})
                server.raw("GET", "/v1/clickhouse/destinations?api_key=qlt_in_query",
                           headers={"x-api-key": "qlt_wrong"})
                data_dir = server.data_dir
                self.assertTrue(os.path.exists(os.path.join(data_dir, "quillet.db")))
                with open(os.path.join(data_dir, "quillet.db"), "rb") as db:
                    self.assertNotIn(key.encode(), db.read())
                exit_status, log = server.stop()
                self.assertEqual(exit_status, 0, log)
                for secret in (key, "qlt_wrong", "qlt_in_query"):
                    self.assertNotIn(secret, log)
                if log_format == "text":
                    self.assertIn("POST /v1/auth/bootstrap 201", log)
                    self.assertIn("GET /v1/clickhouse/destinations 401", log)
                    self.assertTrue(log.endswith("stopped\n"), log)
                    continue
                records = [json.loads(line) for line in log.splitlines()]
                access = [(r["method"], r["path"], r["status"]) for r in records if r["type"] == "access"]
                self.assertIn(("POST", "/v1/auth/bootstrap", 201), access)
                self.assertIn(("GET", "/v1/clickhouse/destinations", 401), access)
                self.assertEqual(records[-1]["type"], "event")
                self.assertEqual(records[-1]["message"], "stopped")
                for record in records:
                    self.assertRegex(record["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


if __name__ == "__main__":
    unittest.main()
