"""The ClickHouse proxy's side of HTTP towards an upstream, against a scripted one: what crosses
and what does not, the query id it adds, and TLS verified against the trusted roots it is given."""

import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

from fake_service import Answer, FakeService, make_test_pki, tls_context
from server_process import Server


class ProxyUpstream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="quillet-proxy-pki-")
        cls.ca, cls.cert, cls.key_file, cls.rogue_cert, cls.rogue_key = make_test_pki(cls.pki_dir)
        cls.server = Server(extra_args=("--max-small-body-bytes", "65536"), extra_env={"SSL_CERT_FILE": cls.ca})
        status, _, body = cls.server.raw("POST", "/v1/auth/bootstrap", b"{}")
        assert status == 201, body
        cls.key = json.loads(body)["api_key"]

    @classmethod
    def tearDownClass(cls):
        status, log = cls.server.stop()
        shutil.rmtree(cls.pki_dir, ignore_errors=True)
        assert status == 0, log
        assert cls.key not in log

    def destination(self, upstream):
        body = json.dumps({"name": "u", "upstream_base_url": upstream}).encode()
        status, _, answer = self.server.raw("POST", "/v1/clickhouse/destinations", body, {"x-api-key": self.key})
        self.assertEqual(status, 201, answer)
        return json.loads(answer)["id"]

    def proxy(self, dst, rest, body=b"SELECT 1", headers=None):
        sent = {"x-api-key": self.key, **(headers or {})}
        return self.server.raw("POST", f"/v1/proxy/clickhouse/{dst}/{rest}", body, sent)

    def test_what_crosses_to_the_upstream(self):
        with FakeService() as upstream:
            dst = self.destination(upstream.url + "/base/")
            upstream.queue(Answer(200, b"1\n", [("X-ClickHouse-Server-Display-Name", "ch")]),
                           Answer(200, b"1\n"))
            status, _, body = self.proxy(dst, "?database=db&password=p%20w&query_id=mine", headers={
                "Authorization": "Basic dTpw", "X-ClickHouse-User": "u", "X-Workspace": "w",
                "Connection": "keep-alive, X-Private", "X-Private": "hop", "X-Forwarded-For": "10.1.1.1",
                "X-Real-IP": "10.1.1.1", "Forwarded": "for=10.1.1.1"})
            self.assertEqual((status, body), (200, b"1\n"))
            self.proxy(dst, "?database=db")
        given, added = upstream.received
        self.assertEqual(given.target, "/base/?database=db&password=p%20w&query_id=mine")
        self.assertEqual(given.body, b"SELECT 1")
        self.assertEqual(given.header("Host"), f"127.0.0.1:{upstream.port}")
        self.assertEqual(given.header("Authorization"), "Basic dTpw")
        self.assertEqual(given.header("X-ClickHouse-User"), "u")
        # Who the client is, only the proxy says: this client's own claims are dropped.
        self.assertEqual(given.header("X-Forwarded-For"), "127.0.0.1")
        for name in ("x-api-key", "x-workspace", "x-private", "x-real-ip", "forwarded"):
            self.assertIsNone(given.header(name), name)
        self.assertNotIn(self.key, repr(given.headers))
        # Without a query id of the client's, one is added so the query can be stopped.
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(added.target).query)
        self.assertEqual(query["database"], ["db"])
        self.assertEqual(len(query["query_id"]), 1)

    def test_a_client_that_leaves_after_the_answer_stops_nothing(self):
        # Each request's connection closes as soon as its answer is read, which the proxy may see
        # before it has finished with the call: the query is over, and no KILL QUERY may follow.
        with FakeService() as upstream:
            dst = self.destination(upstream.url)
            upstream.queue(*[Answer(200, b"1\n") for _ in range(40)])
            for _ in range(40):
                status, _, body = self.proxy(dst, "")
                self.assertEqual((status, body), (200, b"1\n"))
            time.sleep(0.5)
        self.assertEqual([r.body for r in upstream.received], [b"SELECT 1"] * 40)

    def test_tls_is_verified_against_the_given_roots(self):
        cases = [
            ("trusted", self.cert, self.key_file, "localhost", 200),
            ("untrusted", self.rogue_cert, self.rogue_key, "localhost", 502),
            ("a name the certificate does not hold", self.cert, self.key_file, "127.0.0.1", 502),
        ]
        for name, cert, key, host, status in cases:
            with self.subTest(name), FakeService(tls_context(cert, key)) as upstream:
                dst = self.destination(upstream.url_for(host))
                upstream.queue(Answer(200, b"1\n"))
                got, content_type, body = self.proxy(dst, "")
                self.assertEqual(got, status, body)
                if status == 502:
                    self.assertTrue(content_type.startswith("text/plain"))
                    self.assertIn(dst.encode(), body)
                    self.assertEqual(upstream.received, [])


class BehindATrustedProxy(unittest.TestCase):
    """A load balancer on loopback in front: what it says of the client counts, and nothing else."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(extra_args=("--max-small-body-bytes", "65536", "--trusted-proxies", "127.0.0.0/8",
                                        "--bootstrap-rate", "2"))
        status, _, body = cls.server.raw("POST", "/v1/auth/bootstrap", b"{}")
        assert status == 201, body
        cls.key = json.loads(body)["api_key"]

    @classmethod
    def tearDownClass(cls):
        status, log = cls.server.stop()
        assert status == 0, log

    def test_its_forwarded_for_is_kept_and_extended(self):
        with FakeService() as upstream:
            body = json.dumps({"name": "u", "upstream_base_url": upstream.url}).encode()
            status, _, answer = self.server.raw("POST", "/v1/clickhouse/destinations", body, {"x-api-key": self.key})
            self.assertEqual(status, 201, answer)
            dst = json.loads(answer)["id"]
            upstream.queue(Answer(200, b"1\n"))
            status, _, _ = self.server.raw("POST", f"/v1/proxy/clickhouse/{dst}/", b"SELECT 1", {
                "x-api-key": self.key, "X-Forwarded-For": "198.51.100.1, 203.0.113.5", "X-Real-IP": "198.51.100.1"})
            self.assertEqual(status, 200)
        given, = upstream.received
        self.assertEqual(given.header("X-Forwarded-For"), "198.51.100.1, 203.0.113.5, 127.0.0.1")
        self.assertIsNone(given.header("X-Real-IP"))

    def test_per_address_limits_count_the_client_it_names(self):
        def bootstrap(forwarded_for):
            headers = {"X-Forwarded-For": forwarded_for} if forwarded_for else {}
            return self.server.raw("POST", "/v1/auth/bootstrap", b"{}", headers)[0]

        cases = [
            ("a client elsewhere, up to its allowance", "203.0.113.5", [201, 201, 429]),
            # An entry the client wrote itself, left of the proxy's, does not make it someone else.
            ("the same client with a chain of its own", "192.0.2.9, 203.0.113.5", [429]),
            ("another client elsewhere", "203.0.113.6", [201]),
            ("a client on this machine is the operator", "127.0.0.1", [201, 201, 201]),
            ("the proxy's own requests", None, [201, 201, 201]),
        ]
        for name, forwarded_for, statuses in cases:
            with self.subTest(name):
                self.assertEqual([bootstrap(forwarded_for) for _ in statuses], statuses)


if __name__ == "__main__":
    unittest.main()
