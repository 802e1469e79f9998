"""The clickhouse commands against a scripted service: requests, text and JSON output, failures."""

import json
import unittest

from fake_service import Answer, FakeService
from harness import TempConfigCase, base_environment, run, run_on_terminal

KEY = "qk_live_0123456789"
PREFIX = "/v1/clickhouse/destinations"

PROD = {
    "id": "dst_7f3a",
    "name": "prod",
    "upstream_base_url": "https://ch.internal:8443",
    "min_in_list_items": 250,
    "proxy_path": "/v1/proxy/clickhouse/dst_7f3a",
    "proxy_base_url": "http://proxy.test:8080/v1/proxy/clickhouse/dst_7f3a",
}
STAGING = {
    "id": "dst_0001",
    "name": "staging eu",
    "upstream_base_url": "http://10.0.0.5:8123",
    "min_in_list_items": 0,
    "proxy_path": "/p/dst_0001",
    "proxy_base_url": "https://elsewhere.test/p/dst_0001",
}

PROD_LINES = [
    "",
    "Name: prod",
    "ID: dst_7f3a",
    "Upstream: https://ch.internal:8443",
    "Proxy base URL: http://proxy.test:8080/v1/proxy/clickhouse/dst_7f3a",
    "Proxy path: /v1/proxy/clickhouse/dst_7f3a",
    "Min IN-list items: 250",
    "",
    "Next",
    "  Point your ClickHouse HTTP client at http://proxy.test:8080/v1/proxy/clickhouse/dst_7f3a",
    "  Raw HTTP requests to that proxy also need your Quillet API key in X-API-Key",
]

PROD_JSON = """{
  "id": "dst_7f3a",
  "min_in_list_items": 250,
  "name": "prod",
  "proxy_base_url": "http://proxy.test:8080/v1/proxy/clickhouse/dst_7f3a",
  "proxy_path": "/v1/proxy/clickhouse/dst_7f3a",
  "upstream_base_url": "https://ch.internal:8443"
}
"""

PROD_IN_LIST = "    " + PROD_JSON.rstrip("\n").replace("\n", "\n    ")

ID_REFUSED = 'Custom { kind: Other, error: "destination id must not be empty, \\".\\" or \\"..\\"" }'
UPDATE_NEEDS_CHANGE = (
    'Custom { kind: Other, error: "clickhouse update requires at least one of '
    '--name, --upstream, or --min-in-list-items" }'
)
NO_KEY = (
    'Custom { kind: Other, error: "missing API key; run `quillet auth init` or '
    '`quillet auth login --api-key ...`, or pass --api-key" }'
)


def body(value):
    return json.dumps(value).encode()


def heading(text):
    return b"\x1b[1;96m" + text + b"\x1b[0m"


def label(text):
    return b"\x1b[1;94m" + text + b"\x1b[0m"


def value(text):
    return b"\x1b[1;92m" + text + b"\x1b[0m"


def dim(text):
    return b"\x1b[2m" + text + b"\x1b[0m"


class ClickHouseCase(TempConfigCase):
    def setUp(self):
        super().setUp()
        self.service = FakeService().__enter__()
        self.addCleanup(self.service.__exit__)
        self.env = dict(self.env, QUILLET_BASE_URL=self.service.url, QUILLET_API_KEY=KEY)

    def ch(self, *args, answer=None, env=None):
        if answer is not None:
            self.service.queue(answer)
        return self.quillet("clickhouse", *args, env=env)

    def on_terminal(self, *args, answer, env=None):
        self.service.queue(answer)
        return run_on_terminal(["clickhouse", *args], env if env is not None else self.env)

    def assertLines(self, result, lines):
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertEqual(result.stdout.decode().split("\n"), lines + [""])

    def assertNothingSent(self):
        self.assertEqual(self.service.received, [])


class Requests(ClickHouseCase):
    def test_method_target_headers_and_body(self):
        created = Answer(201, body(PROD))
        cases = [
            (["add", "--name", "prod", "--upstream", "https://ch.internal:8443"], created,
             "POST", PREFIX, b'{"name":"prod","upstream_base_url":"https://ch.internal:8443"}'),
            (["add", "--name", "prod", "--upstream", "u", "--min-in-list-items", "0"], created,
             "POST", PREFIX, b'{"name":"prod","upstream_base_url":"u","min_in_list_items":0}'),
            # Sent as typed: no trimming, JSON escaping only, no check of the URL's form.
            (["add", "--name", ' "qa"\t\u00e9 ', "--upstream", "not a url", "--min-in-list-items",
              "18446744073709551615"], created, "POST", PREFIX,
             b'{"name":" \\"qa\\"\\t\xc3\xa9 ","upstream_base_url":"not a url",'
             b'"min_in_list_items":18446744073709551615}'),
            (["list"], Answer(200, b'{"destinations":[]}'), "GET", PREFIX, None),
            (["get", "abc123"], Answer(200, body(PROD)), "GET", PREFIX + "/abc123", None),
            (["update", "abc123", "--name", "renamed"], Answer(200, body(PROD)),
             "PATCH", PREFIX + "/abc123", b'{"name":"renamed"}'),
            (["update", "abc123", "--min-in-list-items", "5", "--upstream", "http://u"], Answer(200, body(PROD)),
             "PATCH", PREFIX + "/abc123", b'{"upstream_base_url":"http://u","min_in_list_items":5}'),
            (["delete", "abc123"], Answer(204), "DELETE", PREFIX + "/abc123", None),
        ]
        for args, answer, method, target, sent_body in cases:
            with self.subTest(args=args):
                self.service.received.clear()
                result = self.ch(*args, answer=answer)
                self.assertEqual((result.status, result.stderr), (0, b""), result)
                [request] = self.service.received
                self.assertEqual((request.method, request.target), (method, target))
                self.assertEqual(request.header("x-api-key"), KEY)
                self.assertIsNone(request.header("x-workspace"))
                if sent_body is None:
                    self.assertIsNone(request.header("content-type"))
                    self.assertEqual(request.body, b"")
                else:
                    self.assertEqual(request.header("content-type"), "application/json")
                    self.assertEqual(request.body, sent_body)

    def test_server_url_and_key_from_options_and_config(self):
        self.write_config(json.dumps({"server_url": "http://127.0.0.1:1", "api_key": "saved"}).encode())
        env = self.config_env()
        cases = [
            (["--server-url", self.service.url + "/base/", "--api-key", "opt"], "/base" + PREFIX, "opt"),
            (["--server-url", self.service.url], PREFIX, "saved"),
        ]
        for options, target, key in cases:
            with self.subTest(options=options):
                self.service.received.clear()
                result = self.ch("list", *options, answer=Answer(200, b'{"destinations":[]}'), env=env)
                self.assertEqual(result.status, 0, result)
                [request] = self.service.received
                self.assertEqual((request.target, request.header("x-api-key")), (target, key))

    def test_id_is_one_path_segment(self):
        cases = [
            ("abc123", "abc123"),
            ("a b", "a%20b"),
            ("a/b", "a%2Fb"),
            ("../../../v1/rewrite", "..%2F..%2F..%2Fv1%2Frewrite"),
            ("a\\b", "a%5Cb"),
            ("a?b=1", "a%3Fb=1"),
            ("a#b", "a%23b"),
            ("a%2Fb", "a%252Fb"),
            ("%2e%2e", "%252e%252e"),
            (". ", ".%20"),
            ("\u00e9", "%C3%A9"),
            ("...", "..."),
        ]
        for typed, segment in cases:
            for command in (["get", typed], ["update", typed, "--name", "n"], ["delete", typed]):
                with self.subTest(command=command):
                    self.service.received.clear()
                    result = self.ch(*command, answer=Answer(200, body(PROD)))
                    self.assertEqual(result.status, 0, result)
                    [request] = self.service.received
                    self.assertEqual(request.target, PREFIX + "/" + segment)

    def test_ids_that_are_no_segment_are_refused_before_sending(self):
        for typed in ("", ".", ".."):
            for command in (["get", typed], ["update", typed, "--name", "n"], ["delete", typed]):
                with self.subTest(command=command):
                    self.assertReport(self.ch(*command), ID_REFUSED)
                    self.assertNothingSent()

    def test_update_without_changes_sends_nothing_even_without_config_or_key(self):
        env = base_environment(QUILLET_BASE_URL=self.service.url)  # no config path, no key
        self.assertReport(run(["clickhouse", "update", "abc123"], env), UPDATE_NEEDS_CHANGE)
        self.assertNothingSent()

    def test_settings_fail_before_sending_server_url_first(self):
        env = self.config_env(QUILLET_BASE_URL=self.service.url)
        cases = [
            (["list"], env, NO_KEY),
            (["delete", "abc123", "--api-key", "  "], env, NO_KEY),
            (["get", "abc123", "--server-url", ""], env,
             'Custom { kind: Other, error: "server URL must not be empty" }'),
            (["get", "", "--server-url", "ftp://h"], self.env,
             'Custom { kind: Other, error: "server URL must use http or https" }'),
            (["delete", ".."], env, NO_KEY),
        ]
        for args, environment, message in cases:
            with self.subTest(args=args):
                self.assertReport(self.ch(*args, env=environment), message)
                self.assertNothingSent()


class TextOutput(ClickHouseCase):
    def test_one_destination(self):
        cases = [
            (["add", "--name", "prod", "--upstream", "https://ch.internal:8443"], "Created ClickHouse destination"),
            (["get", "dst_7f3a"], "ClickHouse destination"),
            (["update", "dst_7f3a", "--name", "prod"], "Updated ClickHouse destination"),
        ]
        for args, title in cases:
            with self.subTest(args=args):
                self.assertLines(self.ch(*args, answer=Answer(200, body(PROD))), [title] + PROD_LINES)

    def test_api_key_hint_only_for_the_hosted_proxy_path(self):
        hint = "  Raw HTTP requests to that proxy also need your Quillet API key in X-API-Key"
        cases = [
            ("https://p.test/v1/proxy/clickhouse/x?y=1", True),
            ("http://[::1]:9/v1/proxy/clickhouse/", True),
            ("http://p.test/v1/proxy/clickhouse", False),
            ("http://p.test/api/v1/proxy/clickhouse/x", False),
            ("/v1/proxy/clickhouse/x", False),
            ("proxy at port 8080", False),
        ]
        for proxy, shows_hint in cases:
            with self.subTest(proxy=proxy):
                result = self.ch("get", "x", answer=Answer(200, body(dict(PROD, proxy_base_url=proxy))))
                lines = result.stdout.decode().split("\n")
                self.assertEqual(result.status, 0, result)
                self.assertEqual(lines[-3 if shows_hint else -2],
                                 "  Point your ClickHouse HTTP client at " + proxy)
                self.assertEqual(hint in lines, shows_hint)
                self.assertEqual(lines[5], "Proxy base URL: " + proxy)

    def test_list(self):
        answer = Answer(200, body({"destinations": [PROD, STAGING]}))
        self.assertLines(self.ch("list", answer=answer), [
            "ClickHouse destinations",
            "",
            "prod  dst_7f3a",
            "  Proxy: http://proxy.test:8080/v1/proxy/clickhouse/dst_7f3a",
            "  Upstream: https://ch.internal:8443",
            "  Min IN-list items: 250",
            "",
            "staging eu  dst_0001",
            "  Proxy: https://elsewhere.test/p/dst_0001",
            "  Upstream: http://10.0.0.5:8123",
            "  Min IN-list items: 0",
            "",
        ])
        self.assertLines(self.ch("list", answer=Answer(200, b'{"destinations": []}')),
                         ["No ClickHouse destinations."])

    def test_delete_shows_the_id_as_typed(self):
        # Whatever the service answers, even another spelling of the id, is not read.
        for typed in ("DST_7F3A", "a b/c"):
            with self.subTest(typed=typed):
                answer = Answer(200, body(dict(PROD, id="dst_7f3a")))
                self.assertLines(self.ch("delete", typed, answer=answer),
                                 ["Deleted ClickHouse destination " + typed])

    def test_values_pass_byte_for_byte_off_a_terminal(self):
        odd = dict(PROD, name="a\x1b]0;owned\x07b", id="i\x1b[2J")
        result = self.ch("list", answer=Answer(200, body({"destinations": [odd]})))
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"a\x1b]0;owned\x07b  i\x1b[2J\n", result.stdout)


class TerminalOutput(ClickHouseCase):
    def test_one_destination_coloured(self):
        status, output = self.on_terminal("get", "dst_7f3a", answer=Answer(200, body(PROD)))
        proxy = b"http://proxy.test:8080/v1/proxy/clickhouse/dst_7f3a"
        self.assertEqual(status, 0, output)
        self.assertEqual(output.split(b"\n"), [
            heading(b"ClickHouse destination"),
            b"",
            label(b"Name:") + b" prod",
            label(b"ID:") + b" " + dim(b"dst_7f3a"),
            label(b"Upstream:") + b" https://ch.internal:8443",
            label(b"Proxy base URL:") + b" " + value(proxy),
            label(b"Proxy path:") + b" /v1/proxy/clickhouse/dst_7f3a",
            label(b"Min IN-list items:") + b" 250",
            b"",
            heading(b"Next"),
            b"  Point your ClickHouse HTTP client at " + value(proxy),
            b"  Raw HTTP requests to that proxy also need your Quillet API key in " + label(b"X-API-Key"),
            b"",
        ])

    def test_list_coloured(self):
        status, output = self.on_terminal("list", answer=Answer(200, body({"destinations": [STAGING]})))
        self.assertEqual(status, 0, output)
        self.assertEqual(output.split(b"\n"), [
            heading(b"ClickHouse destinations"),
            b"",
            value(b"staging eu") + b"  " + dim(b"dst_0001"),
            b"  " + label(b"Proxy:") + b" https://elsewhere.test/p/dst_0001",
            b"  " + label(b"Upstream:") + b" http://10.0.0.5:8123",
            b"  " + label(b"Min IN-list items:") + b" 0",
            b"",
            b"",
        ])
        status, output = self.on_terminal("list", answer=Answer(200, b'{"destinations":[]}'))
        self.assertEqual((status, output), (0, dim(b"No ClickHouse destinations.") + b"\n"))

    def test_delete_coloured(self):
        status, output = self.on_terminal("delete", "abc123", answer=Answer(204))
        self.assertEqual((status, output), (0, heading(b"Deleted ClickHouse destination") + b" " + dim(b"abc123") + b"\n"))

    def test_no_color_on_a_terminal_is_plain(self):
        env = dict(self.env, NO_COLOR="")
        status, output = self.on_terminal("get", "dst_7f3a", answer=Answer(200, body(PROD)), env=env)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.decode().split("\n"), ["ClickHouse destination"] + PROD_LINES + [""])

    def test_control_characters_from_the_service_are_made_visible(self):
        odd = dict(PROD, name="a\x1b]0;owned\x07b", id="i\x1b[2J", upstream_base_url="u\r\n",
                   proxy_path="p\x9b", proxy_base_url="http://x/\x1bc")
        status, output = self.on_terminal("get", "x", answer=Answer(200, body(odd)), env=dict(self.env, NO_COLOR="1"))
        self.assertEqual(status, 0, output)
        lines = output.decode().split("\n")
        self.assertEqual(lines[2:7], [
            "Name: a\\u{1b}]0;owned\\u{7}b",
            "ID: i\\u{1b}[2J",
            "Upstream: u\\u{d}\\u{a}",
            "Proxy base URL: http://x/\\u{1b}c",
            "Proxy path: p\\u{9b}",
        ])
        self.assertEqual(lines[10], "  Point your ClickHouse HTTP client at http://x/\\u{1b}c")
        status, output = self.on_terminal("list", answer=Answer(200, body({"destinations": [odd]})),
                                          env=dict(self.env, NO_COLOR="1"))
        self.assertEqual(output.decode().split("\n")[2:5], [
            "a\\u{1b}]0;owned\\u{7}b  i\\u{1b}[2J",
            "  Proxy: http://x/\\u{1b}c",
            "  Upstream: u\\u{d}\\u{a}",
        ])


class JsonOutput(ClickHouseCase):
    def test_documents(self):
        extra = dict(PROD, unknown={"nested": [1, 2]})
        cases = [
            (["add", "--name", "n", "--upstream", "u", "--json"], Answer(201, body(extra)), PROD_JSON),
            (["get", "dst_7f3a", "--json"], Answer(200, body(PROD)), PROD_JSON),
            (["update", "dst_7f3a", "--name", "n", "--json"], Answer(200, body(PROD)), PROD_JSON),
            (["list", "--json"], Answer(200, b' {"destinations":[]} \n'), '{\n  "destinations": []\n}\n'),
            (["list", "--json"], Answer(200, body({"destinations": [PROD, PROD]})),
             '{\n  "destinations": [\n' + PROD_IN_LIST + ",\n" + PROD_IN_LIST + "\n  ]\n}\n"),
            (["delete", "a b", "--json"], Answer(200, b"not json at all"), '{\n  "deleted": true,\n  "id": "a b"\n}\n'),
        ]
        for args, answer, document in cases:
            with self.subTest(args=args):
                result = self.ch(*args, answer=answer)
                self.assertEqual((result.status, result.stderr), (0, b""), result)
                self.assertEqual(result.stdout.decode(), document)

    def test_list_document_keeps_the_received_order_and_has_no_colour(self):
        answer = Answer(200, body({"destinations": [STAGING, dict(PROD, name="\x1b[1m")]}))
        status, output = self.on_terminal("list", "--json", answer=answer)
        self.assertEqual(status, 0, output)
        document = json.loads(output)
        self.assertEqual([d["id"] for d in document["destinations"]], ["dst_0001", "dst_7f3a"])
        self.assertEqual(document["destinations"][1]["name"], "\x1b[1m")
        self.assertNotIn(b"\x1b", output)


class Failures(ClickHouseCase):
    def test_status_outside_2xx_names_the_operation(self):
        cases = [
            (["add", "--name", "n", "--upstream", "u"], "create clickhouse destination"),
            (["list"], "list clickhouse destinations"),
            (["get", "x"], "get clickhouse destination"),
            (["update", "x", "--name", "n"], "update clickhouse destination"),
            (["delete", "x"], "delete clickhouse destination"),
        ]
        for args, operation in cases:
            with self.subTest(args=args):
                result = self.ch(*args, answer=Answer(404, b'{"error":"not found"}'))
                message = operation + ' failed (404 Not Found): {\\"error\\":\\"not found\\"}'
                self.assertReport(result, 'Custom { kind: Other, error: "' + message + '" }')

    def test_bodies_that_do_not_decode(self):
        missing_path = {k: v for k, v in PROD.items() if k != "proxy_path"}
        cases = [
            (["list"], body({"destinations": [PROD, missing_path]}), "missing field `proxy_path`"),
            (["list"], b"{}", "missing field `destinations`"),
            (["list"], b'"x"', "expected struct ClickHouseDestinationListResponse"),
            (["list"], body({"destinations": PROD}), "invalid type: map, expected a sequence"),
            (["get", "x"], body(dict(PROD, min_in_list_items=-1)), "invalid value: integer `-1`, expected u64"),
            (["get", "x"], body(dict(PROD, min_in_list_items=1.5)), "floating point `1.5`, expected u64"),
            (["get", "x"], body(dict(PROD, min_in_list_items="5")), "expected u64"),
            (["get", "x"], body(dict(PROD, name=None)), "invalid type: null, expected a string"),
            (["get", "x"], body(PROD)[:-1] + b', "name": "again"}', "duplicate field `name`"),
            (["get", "x"], body(PROD) + b" x", "trailing characters"),
            (["update", "x", "--name", "n"], body(dict(PROD, min_in_list_items=18446744073709551616)), "u64"),
            (["add", "--name", "n", "--upstream", "u"], b"", "EOF while parsing a value"),
        ]
        for args, answer_body, reason in cases:
            with self.subTest(args=args, body=answer_body):
                result = self.ch(*args, answer=Answer(200, answer_body))
                self.assertEqual((result.status, result.stdout), (1, b""), result)
                text = result.stderr.decode()
                self.assertTrue(text.startswith('Error: Http { kind: Decode, url: "' + self.service.url + PREFIX), text)
                self.assertIn(reason, text)

    def test_no_content_is_success_only_for_delete(self):
        self.assertLines(self.ch("delete", "x", answer=Answer(204)), ["Deleted ClickHouse destination x"])
        result = self.ch("get", "x", answer=Answer(204))
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertTrue(result.stderr.startswith(b"Error: Http { kind: Decode, url: "), result)


if __name__ == "__main__":
    unittest.main()
