"""How requests are formed, sent and judged: URLs, statuses, text bodies, TLS and proxies."""

import gzip
import os
import socket
import tempfile
import shutil

from fake_service import Answer, FakeService, TunnelProxy, make_test_pki, tls_context
from harness import TempConfigCase


def report(message):
    return 'Custom { kind: Other, error: "' + message + '" }'


class Urls(TempConfigCase):
    def test_request_target_is_the_server_url_followed_by_the_endpoint(self):
        cases = [
            ("{url}", [], "/v1/rewrite?format=json"),
            ("{url}/", ["--format", "sql-script"], "/v1/rewrite?format=sql_script"),
            ("{url}/base", [], "/base/v1/rewrite?format=json"),
            ("{url}/?x=1", [], "/?x=1/v1/rewrite?format=json"),
            (" {url}/ ", [], "/v1/rewrite?format=json"),
        ]
        for server, args, target in cases:
            with self.subTest(server=server), FakeService() as service:
                service.queue(Answer(200, b"{}"))
                result = self.quillet("rewrite", "--server-url", server.format(url=service.url), *args,
                                      stdin=b"SELECT 1")
                self.assertEqual(result.status, 0, result)
                self.assertEqual(service.received[0].target, target)


class Statuses(TempConfigCase):
    def fail_with(self, answer):
        with FakeService() as service:
            service.queue(answer)
            return self.quillet("rewrite", "--server-url", service.url, stdin=b"SELECT 1")

    def test_status_errors_carry_the_standard_phrase_and_the_body_text(self):
        cases = [
            (Answer(500), "rewrite request failed (500 Internal Server Error): "),
            (Answer(401, b"invalid API key"), "rewrite request failed (401 Unauthorized): invalid API key"),
            (Answer(401, b'{"error": "no"}'), 'rewrite request failed (401 Unauthorized): {\\"error\\": \\"no\\"}'),
            (Answer(418), "rewrite request failed (418 I'm a teapot): "),
            (Answer(203, b"not json"), None),  # 2xx: read as the answer
            (Answer(499, b"x"), "rewrite request failed (499 <unknown status code>): x"),
            (Answer(302, b"moved", [("Location", "http://127.0.0.1:1/elsewhere")]),
             "rewrite request failed (302 Found): moved"),
            (Answer(400, b"caf\xe9 \x80", [("Content-Type", "text/plain; charset=iso-8859-1")]),
             "rewrite request failed (400 Bad Request): caf\u00e9 \u20ac"),
            (Answer(400, b"caf\xc3\xa9", [("Content-Type", "text/plain; charset=klingon")]),
             "rewrite request failed (400 Bad Request): caf\u00e9"),
            (Answer(400, "\ufeffbom".encode("utf-16-le"), [("Content-Type", "text/plain")]),
             "rewrite request failed (400 Bad Request): bom"),
            (Answer(503, b"compressed \"reason\"\n", gzip_body=True),
             'rewrite request failed (503 Service Unavailable): compressed \\"reason\\"\\n'),
            # An error body that cannot be read still gives the status error.
            (Answer(500, b"not gzip data", [("Content-Encoding", "gzip")]),
             "rewrite request failed (500 Internal Server Error): unknown error"),
            (Answer(502, b"cut short", cut_after=3), "rewrite request failed (502 Bad Gateway): unknown error"),
            # A success body that cannot be read is the client's decode error.
            (Answer(200, b"not gzip data", [("Content-Encoding", "gzip")]), None),
        ]
        for answer, message in cases:
            with self.subTest(status=answer.status, message=message):
                result = self.fail_with(answer)
                if message is None:
                    self.assertIn(b"kind: Decode", result.stderr)
                else:
                    self.assertReport(result, report(message))

    def test_gzip_answer_is_decoded(self):
        with FakeService() as service:
            service.queue(Answer(200, b'{"ok": true}', gzip_body=True))
            result = self.quillet("rewrite", "--server-url", service.url, stdin=b"SELECT 1")
        self.assertEqual(result.stdout, b'{\n  "ok": true\n}\n', result)
        self.assertEqual(service.received[0].header("accept-encoding"), "gzip")


class Failures(TempConfigCase):
    def test_header_value_with_a_line_break_sends_nothing(self):
        with FakeService() as service:
            for key in ("key\r\nx-evil: 1", "key\x01", "key\x7f"):
                with self.subTest(key=key):
                    env = dict(self.env, QUILLET_API_KEY=key)
                    result = self.quillet("rewrite", "--server-url", service.url, stdin=b"SELECT 1", env=env)
                    self.assertEqual((result.status, result.stdout), (1, b""), result)
                    self.assertIn(b"kind: Request", result.stderr)
                    self.assertIn(b'InvalidHeaderValue { name: "x-api-key" }', result.stderr)
            self.assertEqual(service.received, [])
            service.queue(Answer(200, b"{}"))
            env = dict(self.env, QUILLET_API_KEY="tab\tinside")
            self.assertEqual(self.quillet("rewrite", "--server-url", service.url, stdin=b"1", env=env).status, 0)

    def test_connection_refused_is_the_clients_error(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        result = self.quillet("rewrite", "--server-url", f"http://127.0.0.1:{port}", stdin=b"SELECT 1")
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertEqual(
            result.stderr.decode(),
            f'Error: Http {{ kind: Connect, url: "http://127.0.0.1:{port}/v1/rewrite?format=json", source: '
            'Os { code: 111, kind: ConnectionRefused, message: "Connection refused" } }\n')


class Tls(TempConfigCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="quillet-pki-")
        cls.ca, cls.cert, cls.key, cls.rogue_cert, cls.rogue_key = make_test_pki(cls.pki_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def rewrite(self, service, host, env_extra=None):
        service.queue(Answer(200, b'{"secure": true}'))
        env = dict(self.env, SSL_CERT_FILE=self.ca, **(env_extra or {}))
        return self.quillet("rewrite", "--server-url", service.url_for(host), "--api-key", "secret",
                            stdin=b"SELECT 1", env=env)

    def test_trusted_certificate_for_the_right_name_works(self):
        with FakeService(tls_context(self.cert, self.key)) as service:
            result = self.rewrite(service, "localhost")
        self.assertEqual((result.status, result.stdout), (0, b'{\n  "secure": true\n}\n'), result)
        self.assertEqual(service.received[0].header("x-api-key"), "secret")

    def test_wrong_name_and_untrusted_certificate_are_refused_before_sending(self):
        cases = [
            (tls_context(self.cert, self.key), "127.0.0.1", b"IP address mismatch"),
            (tls_context(self.rogue_cert, self.rogue_key), "localhost", b"self-signed certificate"),
        ]
        for context, host, reason in cases:
            with self.subTest(host=host), FakeService(context) as service:
                result = self.rewrite(service, host)
                self.assertEqual((result.status, result.stdout), (1, b""), result)
                self.assertIn(b"kind: Connect", result.stderr)
                self.assertIn(b"certificate verify failed", result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(service.received, [])

    def test_https_through_a_tunnelling_proxy(self):
        with FakeService(tls_context(self.cert, self.key)) as service, TunnelProxy() as proxy:
            result = self.rewrite(service, "quillet.test", {"https_proxy": proxy.url})
        self.assertEqual(result.status, 0, result)
        self.assertEqual(proxy.requests[0][0], f"CONNECT quillet.test:{service.port} HTTP/1.1")
        self.assertEqual(service.received[0].target, "/v1/rewrite?format=json")


class Proxies(TempConfigCase):
    def test_plain_http_goes_to_the_proxy_in_absolute_form(self):
        with FakeService() as proxy:
            proxy.queue(Answer(200, b"{}"))
            env = dict(self.env, http_proxy=proxy.url)
            result = self.quillet("rewrite", "--server-url", "http://quillet.test:9999/base",
                                  stdin=b"SELECT 1", env=env)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(proxy.received[0].target, "http://quillet.test:9999/base/v1/rewrite?format=json")
        self.assertEqual(proxy.received[0].header("host"), "quillet.test:9999")

    def test_upper_case_http_proxy_is_ignored(self):
        with FakeService() as proxy:
            env = dict(self.env, HTTP_PROXY=proxy.url)
            result = self.quillet("rewrite", "--server-url", "http://quillet.test:9999", stdin=b"SELECT 1", env=env)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(proxy.received, [])


if __name__ == "__main__":
    import unittest
    unittest.main()
