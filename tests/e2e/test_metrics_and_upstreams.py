"""GET /metrics, and which upstream addresses `clickhouse add` and `update` accept.

No request leaves the loopback network: refused addresses are judged from the URL alone, and
the only name looked up is localhost."""

import json
import subprocess
import unittest

from harness import TempConfigCase
from server_process import SERVER, Server

METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def samples(text):
    """The exposition's samples: "name{labels}" -> value."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = value
    return found


class Metrics(unittest.TestCase):
    def test_counts_requests_and_shows_nothing_secret(self):
        server = Server()
        try:
            status, _, body = server.raw("POST", "/v1/auth/bootstrap", b"{}")
            self.assertEqual(status, 201)
            key = json.loads(body)["api_key"]
            auth = {"x-api-key": key, "content-type": "application/json"}
            for _ in range(2):
                server.raw("GET", "/healthz")
            destination = b'{"name":"secret-name","upstream_base_url":"http://127.0.0.1:9/hidden"}'
            added = server.raw("POST", "/v1/clickhouse/destinations", destination, auth)
            self.assertEqual(added[0], 201, added)
            server.raw("GET", "/v1/clickhouse/destinations/" + json.loads(added[2])["id"], headers={"x-api-key": "qlt_no"})
            server.raw("GET", "/nowhere/at-all")

            self.assertEqual(server.raw("POST", "/metrics")[0], 405)
            status, content_type, body = server.raw("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(content_type, METRICS_TYPE)
            text = body.decode()
            shown = samples(text)
            for name, value in [
                ('quillet_http_requests_total{endpoint="healthz",status="200"}', "2"),
                ('quillet_http_requests_total{endpoint="bootstrap",status="201"}', "1"),
                ('quillet_http_requests_total{endpoint="destinations",status="201"}', "1"),
                ('quillet_http_requests_total{endpoint="destination",status="401"}', "1"),
                ('quillet_http_requests_total{endpoint="other",status="404"}', "1"),
                ('quillet_http_requests_total{endpoint="metrics",status="405"}', "1"),
                ('quillet_http_request_bytes_total{endpoint="destinations"}', str(len(destination))),
            ]:
                with self.subTest(name=name):
                    self.assertEqual(shown.get(name), value, text)
            for secret in (key, "qlt_no", "secret-name", "hidden", "127.0.0.1", "nowhere"):
                self.assertNotIn(secret, text)

            # The scrape itself is counted, once its answer is written.
            shown = samples(server.raw("GET", "/metrics")[2].decode())
            self.assertEqual(shown.get('quillet_http_requests_total{endpoint="metrics",status="200"}'), "1")
        finally:
            exit_status, log = server.stop()
        self.assertEqual(exit_status, 0, log)

    def test_off(self):
        server = Server(extra_args=("--metrics", "off"))
        try:
            status, content_type, _ = server.raw("GET", "/metrics")
            self.assertEqual(status, 404)
            self.assertEqual(content_type, "application/json")
        finally:
            exit_status, log = server.stop()
        self.assertEqual(exit_status, 0, log)


class UpstreamAddresses(TempConfigCase):
    def start(self, *args):
        server = Server(extra_args=args)
        self.addCleanup(server.stop)
        result = self.quillet("auth", "init", "--server-url", server.url, "--json")
        self.assertEqual(result.status, 0, result)
        return server, json.loads(result.stdout)["effective_api_key"]

    def check(self, server, key, cases):
        """Each upstream through `clickhouse add`, then through `update` and a raw PATCH of a
        destination that was accepted; `refusal` is a piece of the error, or None when taken."""
        kept = self.quillet("clickhouse", "add", "--name", "kept", "--upstream", "http://[::1]:8123/", "--json")
        self.assertEqual(kept.status, 0, kept)
        ident = json.loads(kept.stdout)["id"]
        for upstream, refusal in cases:
            with self.subTest(upstream=upstream):
                added = self.quillet("clickhouse", "add", "--name", "n", "--upstream", upstream)
                updated = self.quillet("clickhouse", "update", ident, "--upstream", upstream)
                status, _, body = server.raw(
                    "PATCH", "/v1/clickhouse/destinations/" + ident,
                    json.dumps({"upstream_base_url": upstream}).encode(), {"x-api-key": key})
                if refusal is None:
                    self.assertEqual(added.status, 0, added)
                    self.assertEqual(updated.status, 0, updated)
                    self.assertEqual(status, 200, body)
                    continue
                for result in (added, updated):
                    self.assertEqual(result.status, 1, result)
                    self.assertIn(b"400", result.stderr)
                    self.assertIn(b"upstream_base_url is not allowed: " + refusal.encode(), result.stderr)
                self.assertEqual(status, 400, body)
                self.assertIn("upstream_base_url is not allowed: " + refusal, json.loads(body)["error"])
        listed = self.quillet("clickhouse", "list", "--json")
        for destination in json.loads(listed.stdout)["destinations"]:
            for address in ("169.254", "a9fe", "fe80", "fd00"):
                self.assertNotIn(address, destination["upstream_base_url"])

    def test_link_local_and_metadata_are_refused_by_default(self):
        server, key = self.start()
        self.check(server, key, [
            ("http://169.254.169.254/latest/meta-data/", "169.254.169.254 is link-local"),
            ("http://2852039166/", "169.254.169.254 is link-local"),  # the same address as one number
            ("http://[::ffff:169.254.169.254]:8123/", "::ffff:169.254.169.254 is link-local"),
            ("https://[fe80::1]:8443/", "fe80::1 is link-local"),
            ("http://[fd00:ec2::254]/", "fd00:ec2::254 is the cloud metadata address"),
            ("http://127.0.0.1:8123/", None),
            ("http://localhost:8123/", None),
            ("http://[::1]:8123/", None),
        ])

    def test_networks_restrict_upstreams(self):
        server, key = self.start("--upstream-networks", "10.0.0.0/8,::1")
        self.check(server, key, [
            ("http://127.0.0.1:8123/", "127.0.0.1 is outside the networks upstreams are allowed in"),
            ("http://localhost:8123/", "localhost: 127.0.0.1 is outside"),
            ("http://169.254.169.254/", "169.254.169.254 is link-local"),
            ("http://10.20.30.40:8123/", None),
            ("http://[::1]:8123/", None),
        ])

    def test_networks_that_cannot_be_read_stop_the_server(self):
        result = subprocess.run([SERVER, "--listen", "127.0.0.1:0", "--upstream-networks", "10.0.0.1/8"],
                                capture_output=True, timeout=30, env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"did you mean 10.0.0.0/8?", result.stderr)


if __name__ == "__main__":
    unittest.main()
