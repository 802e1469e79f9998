"""Who may mint keys, and how much one request may store."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from server_process import SERVER, Server

DISABLED = "bootstrap is disabled on this server; ask its operator for an API key"


def server_environment(home):
    env = {"PATH": "/usr/bin:/bin", "HOME": home}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def json_request(server, method, path, body, key=None):
    headers = {"content-type": "application/json"}
    if key:
        headers["x-api-key"] = key
    payload = None if body is None else json.dumps(body).encode()
    status, _, answer = server.raw(method, path, payload, headers)
    return status, json.loads(answer)


def exchange_head(port, head):
    """Sends a request head alone, the body held back, and returns the answer and whether the
    server then closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(head)
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = connection.recv(65536)
            if not chunk:
                break
            received += chunk
        head_text, _, rest = received.partition(b"\r\n\r\n")
        lines = head_text.decode().split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        while len(rest) < int(headers.get("content-length", 0)):
            chunk = connection.recv(65536)
            if not chunk:
                break
            rest += chunk
        try:
            closed = connection.recv(1) == b""
        except ConnectionResetError:
            closed = True
        return int(lines[0].split()[1]), rest, closed


class BootstrapPolicy(unittest.TestCase):
    def test_bootstrap_follows_auth_unless_given(self):
        # (server options, the answer to an anonymous bootstrap)
        cases = [
            ([], 201),
            (["--auth", "required"], 403),
            (["--auth", "required", "--bootstrap", "open"], 201),
            (["--bootstrap", "off"], 403),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                server = Server(extra_args=args)
                try:
                    status, answer = json_request(server, "POST", "/v1/auth/bootstrap", {"label": "anyone"})
                    self.assertEqual(status, expected, answer)
                    if expected == 403:
                        self.assertEqual(answer, {"error": DISABLED})
                        continue
                    # A key handed out works where keys are required.
                    status, listed = json_request(server, "GET", "/v1/clickhouse/destinations", None,
                                                  answer["api_key"])
                    self.assertEqual((status, listed), (200, {"destinations": []}))
                finally:
                    exit_status, log = server.stop()
                self.assertEqual(exit_status, 0, log)

    def test_a_refused_bootstrap_never_reads_its_body(self):
        server = Server(extra_args=["--auth", "required"])
        try:
            head = (b"POST /v1/auth/bootstrap HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                    b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
            status, body, closed = exchange_head(server.port, head)
            self.assertEqual(status, 403, body)
            self.assertEqual(json.loads(body), {"error": DISABLED})
            self.assertTrue(closed)
        finally:
            exit_status, log = server.stop()
        self.assertEqual(exit_status, 0, log)


class FieldLengths(unittest.TestCase):
    LIMIT = 16

    @classmethod
    def setUpClass(cls):
        cls.server = Server(extra_args=["--max-field-bytes", str(cls.LIMIT)])
        status, answer = json_request(cls.server, "POST", "/v1/auth/bootstrap", {})
        assert status == 201, answer
        cls.key = answer["api_key"]
        status, answer = json_request(cls.server, "POST", "/v1/clickhouse/destinations",
                                      {"name": "p", "upstream_base_url": "http://10.0.0.1/"}, cls.key)
        assert status == 201, answer
        cls.destination = "/v1/clickhouse/destinations/" + answer["id"]

    @classmethod
    def tearDownClass(cls):
        status, log = cls.server.stop()
        assert status == 0, log

    def test_each_field_just_at_and_just_past_the_limit(self):
        at, past = "x" * self.LIMIT, "x" * (self.LIMIT + 1)
        create = "/v1/clickhouse/destinations"
        # (method, path, field, value just at the limit, value just past it, the rest of the body)
        cases = [
            ("POST", "/v1/auth/bootstrap", "label", at, past, {}),
            ("POST", "/v1/auth/bootstrap", "label", "\u00e9" * 8, "\u00e9" * 8 + "x", {}),  # bytes, not characters
            ("POST", "/v1/auth/bootstrap", "workspace_slug", "s" * 16, "t" * 17, {}),
            ("POST", create, "name", at, past, {"upstream_base_url": "http://10.0.0.1/"}),
            ("POST", create, "upstream_base_url", "http://10.0.0.10", "http://10.0.0.100", {"name": "p"}),
            ("PATCH", self.destination, "name", at, past, {}),
            ("PATCH", self.destination, "upstream_base_url", "http://10.0.0.10", "http://10.0.0.100", {}),
        ]
        for method, path, field, fits, too_long, rest in cases:
            with self.subTest(method=method, path=path, field=field):
                self.assertEqual(len(fits.encode()), self.LIMIT)
                self.assertEqual(len(too_long.encode()), self.LIMIT + 1)
                status, answer = json_request(self.server, method, path, {**rest, field: fits}, self.key)
                self.assertIn(status, (200, 201), answer)
                status, answer = json_request(self.server, method, path, {**rest, field: too_long}, self.key)
                self.assertEqual(status, 400, answer)
                self.assertEqual(answer, {"error": f"{field} must be at most {self.LIMIT} bytes"})


class KeysCreate(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quillet-keys-e2e-")
        self.data_dir = os.path.join(self.home, "data")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def keys(self, *args):
        return subprocess.run([SERVER, "keys", *args], env=server_environment(self.home), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)

    def create(self, *args):
        result = self.keys("create", "--data-dir", self.data_dir, *args)
        self.assertEqual(result.returncode, 0, result)
        # The key, once, and nothing else.
        key = result.stdout.decode()
        self.assertRegex(key, r"^qlt_[A-Za-z0-9_-]{43}\n$")
        key = key.strip()
        self.assertNotIn(key.encode(), result.stderr)
        return key, result.stderr.decode()

    def test_minted_keys_work_where_keys_are_required(self):
        first, said = self.create("--workspace", "ops", "--label", "ci")
        self.assertIn("created workspace ops", said)
        second, said = self.create("--workspace=ops")
        self.assertIn("added a key to workspace ops", said)
        self.assertNotEqual(first, second)

        server = Server(extra_args=["--auth", "required", "--data-dir", self.data_dir,
                                    "--upstream-networks", "10.0.0.0/8"])
        try:
            status, added = json_request(server, "POST", "/v1/clickhouse/destinations",
                                         {"name": "p", "upstream_base_url": "http://10.0.0.1/"}, first)
            self.assertEqual(status, 201, added)
            # Both keys open the same workspace.
            for key in (first, second):
                status, listed = json_request(server, "GET", "/v1/clickhouse/destinations", None, key)
                self.assertEqual(status, 200, listed)
                self.assertEqual([d["id"] for d in listed["destinations"]], [added["id"]])
            status, _ = json_request(server, "GET", "/v1/clickhouse/destinations", None, "qlt_unknown")
            self.assertEqual(status, 401)
        finally:
            exit_status, log = server.stop()
        self.assertEqual(exit_status, 0, log)
        self.assertNotIn(first, log)
        self.assertNotIn(second, log)
        with open(os.path.join(self.data_dir, "quillet.db"), "rb") as db:
            stored = db.read()
        self.assertNotIn(first.encode(), stored)
        self.assertNotIn(second.encode(), stored)

    def test_usage_and_refusals(self):
        helped = self.keys("--help")
        self.assertEqual(helped.returncode, 0, helped)
        self.assertIn(b"quillet-server keys create --workspace SLUG", helped.stdout)
        # (arguments after "keys", what the error says)
        cases = [
            ([], b"missing subcommand"),
            (["create", "--data-dir", "D"], b"missing --workspace"),
            (["create", "--workspace", "Ops", "--data-dir", "D"], b"invalid --workspace"),
            (["create", "--workspace", "ops", "--bogus"], b"unknown option '--bogus'"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                result = self.keys(*[self.data_dir if a == "D" else a for a in args])
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stdout, b"")
                self.assertIn(says, result.stderr)
        self.assertFalse(os.path.exists(self.data_dir))


if __name__ == "__main__":
    unittest.main()
