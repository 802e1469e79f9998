"""GET /metrics, which upstream addresses `clickhouse add` and `update` accept, and why no
proxy reaches the service itself or a sibling.

No request leaves the loopback network: refused addresses are judged from the URL alone, and
the only name looked up is localhost."""

import json
import subprocess
import unittest

from fake_service import Answer, FakeService
from harness import TempConfigCase
from server_process import SERVER, Server

LOOP = {"error": "request came through a quillet proxy"}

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

    def check(self, server, key, cases, kept_upstream="http://[::1]:8123/"):
        """Each upstream through `clickhouse add`, then through `update` and a raw PATCH of a
        destination that was accepted; `refusal` is a piece of the error, or None when taken."""
        kept = self.quillet("clickhouse", "add", "--name", "kept", "--upstream", kept_upstream, "--json")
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
            # The metadata address carried in NAT64, 6to4 and IPv4-compatible addresses.
            ("http://[64:ff9b::a9fe:a9fe]/", "64:ff9b::a9fe:a9fe (169.254.169.254) is link-local"),
            ("http://[2002:a9fe:a9fe::1]/", "2002:a9fe:a9fe::1 (169.254.169.254) is link-local"),
            ("http://[::a9fe:a9fe]/", "::169.254.169.254 (169.254.169.254) is link-local"),
            ("http://127.0.0.1:8123/", None),
            ("http://localhost:8123/", None),
            ("http://[::1]:8123/", None),
            ("http://10.1.2.3:8123/", None),
        ])

    def test_a_shared_service_refuses_its_own_network_unless_told(self):
        server, key = self.start("--auth", "required", "--bootstrap", "open")
        self.check(server, key, [
            ("http://127.0.0.1:8123/", "127.0.0.1 is loopback"),
            ("http://[::1]:8123/", "::1 is loopback"),
            ("http://0.0.0.0:8123/", "0.0.0.0 is for this host on this network (0.0.0.0/8)"),
            ("http://10.1.2.3:8123/", "10.1.2.3 is private (10.0.0.0/8)"),
            ("http://192.168.0.10/", "192.168.0.10 is private (192.168.0.0/16)"),
            ("http://[fd12::1]/", "fd12::1 is private, unique-local (fc00::/7)"),
            ("http://100.64.0.1/", "100.64.0.1 is shared address space (100.64.0.0/10)"),
            ("http://198.18.0.1/", "198.18.0.1 is for benchmarking"),
            ("http://[64:ff9b::a00:1]/", "64:ff9b::a00:1 (10.0.0.1) is private"),
            ("http://[64:ff9b::a9fe:a9fe]/", "64:ff9b::a9fe:a9fe (169.254.169.254) is link-local"),
            ("http://[2002:a9fe:a9fe::1]/", "2002:a9fe:a9fe::1 (169.254.169.254) is link-local"),
            ("http://[::a9fe:a9fe]/", "::169.254.169.254 (169.254.169.254) is link-local"),
            ("http://203.0.113.50:8123/", "203.0.113.50 is for documentation"),
            ("http://8.8.4.4:8123/", None),  # judged from the URL; nothing is sent
        ], kept_upstream="http://8.8.8.8:8123/")
        # Listed networks are allowed, exactly; link-local never.
        server, key = self.start("--auth", "required", "--bootstrap", "open",
                                 "--upstream-networks", "127.0.0.0/8,169.254.0.0/16")
        self.check(server, key, [
            ("http://127.0.0.1:8123/", None),
            ("http://[::1]:8123/", "::1 is outside the networks upstreams are allowed in"),
            ("http://10.1.2.3:8123/", "10.1.2.3 is outside"),
            ("http://169.254.169.254/", "169.254.169.254 is link-local"),
        ], kept_upstream="http://127.0.0.1:8123/")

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


class ProxyLoops(unittest.TestCase):
    """A destination that is the service itself, or a sibling, would let any key holder send
    requests from the service's own machine: keys minted by a bootstrap that loopback peers are
    not rate-limited on, for one."""

    def start(self, *args):
        server = Server(extra_args=("--auth", "required", "--bootstrap", "open", *args))
        self.addCleanup(server.stop)
        status, _, body = server.raw("POST", "/v1/auth/bootstrap", b"{}", {"content-type": "application/json"})
        self.assertEqual(status, 201, body)
        return server, json.loads(body)["api_key"]

    def add(self, server, key, upstream):
        body = json.dumps({"name": "loop", "upstream_base_url": upstream}).encode()
        status, _, answer = server.raw("POST", "/v1/clickhouse/destinations", body,
                                       {"x-api-key": key, "content-type": "application/json"})
        return status, json.loads(answer)

    def bootstraps_through(self, server, key, destination):
        return server.raw("POST", f"/v1/proxy/clickhouse/{destination}/bootstrap", b"{}",
                          {"x-api-key": key, "content-type": "application/json"})

    def test_its_own_address_and_port_are_refused(self):
        server, key = self.start("--upstream-networks", "127.0.0.0/8,::1")
        for upstream in (f"http://127.0.0.1:{server.port}/v1/auth/", f"http://localhost:{server.port}/v1/auth/",
                         f"http://[::ffff:127.0.0.1]:{server.port}/v1/auth/", f"http://0.0.0.0:{server.port}/"):
            with self.subTest(upstream=upstream):
                status, answer = self.add(server, key, upstream)
                if status == 201:
                    # What the refusal prevents: keys minted through the proxy.
                    minted = self.bootstraps_through(server, key, answer["id"])
                    self.fail(f"added; a bootstrap through it answered {minted[0]} {minted[2][:80]!r}")
                self.assertEqual(status, 400, answer)
                self.assertIn(f"port {server.port} is this service's own address", answer["error"])
        # Another port on the same address is some other service.
        status, answer = self.add(server, key, f"http://127.0.0.1:{server.port + 1}/")
        self.assertEqual(status, 201, answer)

    def test_a_sibling_refuses_what_a_proxy_sends(self):
        front, front_key = self.start("--upstream-networks", "127.0.0.0/8")
        sibling, _ = self.start()
        status, added = self.add(front, front_key, f"http://127.0.0.1:{sibling.port}/v1/auth/")
        self.assertEqual(status, 201, added)
        status, _, body = self.bootstraps_through(front, front_key, added["id"])
        self.assertEqual((status, json.loads(body)), (508, LOOP))
        # A client that writes the mark itself is refused the same way, before its key is looked at.
        for server in (front, sibling):
            for method, path, headers in [
                ("POST", "/v1/auth/bootstrap", {"content-type": "application/json"}),
                ("POST", f"/v1/proxy/clickhouse/{added['id']}/", {"x-api-key": front_key}),
                ("POST", "/v1/rewrite", {"x-api-key": "qlt_unknown"}),
            ]:
                with self.subTest(port=server.port, path=path):
                    status, content_type, body = server.raw(method, path, b"{}", {**headers, "X-Quillet-Proxy": "1"})
                    self.assertEqual((status, content_type, json.loads(body)), (508, "application/json", LOOP))

    def test_every_request_the_proxy_sends_carries_the_mark(self):
        server, key = self.start("--upstream-networks", "127.0.0.0/8")
        with FakeService() as upstream:
            body = json.dumps({"name": "u", "upstream_base_url": upstream.url + "/", "min_in_list_items": 1}).encode()
            status, _, answer = server.raw("POST", "/v1/clickhouse/destinations", body,
                                           {"x-api-key": key, "content-type": "application/json"})
            self.assertEqual(status, 201, answer)
            # The DESCRIBE the proxy sends of its own fails, and the query goes as written.
            upstream.queue(Answer(500, b"Code: 60. Unknown table"), Answer(200, b"1\n"))
            status, _, answer = server.raw("POST", f"/v1/proxy/clickhouse/{json.loads(answer)['id']}/",
                                           b"SELECT * FROM t WHERE a IN (1)",
                                           {"x-api-key": key})
            self.assertEqual((status, answer), (200, b"1\n"))
        described, forwarded = upstream.received
        self.assertIn(b"DESCRIBE", described.body)
        self.assertEqual(forwarded.body, b"SELECT * FROM t WHERE a IN (1)")
        for received in (described, forwarded):
            marks = [v for n, v in received.headers if n.lower() == "x-quillet-proxy"]
            self.assertEqual(marks, ["1"], received.headers)


if __name__ == "__main__":
    unittest.main()
