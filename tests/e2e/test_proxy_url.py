"""SQL in the URL through the hosted ClickHouse proxy, against a real ClickHouse 18.16: long `query`
parameters reach the right rows, a URL at ClickHouse's limit works through the proxy exactly when
it works directly (what goes upstream is shown on a scripted one, at a small
--clickhouse-max-url-bytes), and a request head past the server's limit (--max-head-bytes) is
refused with 414 or 431 in the format of the endpoint it names."""

import gzip
import http.client
import json
import os
import re
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import ClickHouse  # noqa: E402
from fake_service import Answer, FakeService  # noqa: E402
from server_process import Server  # noqa: E402

ROWS = 20000
CLICKHOUSE_MAX_URL = 16384  # ClickHouse 18.16 answers a longer URL with an empty 400
SMALL_HEAD = 2048


def request(port, method, target, body=None, headers=None):
    """(status, content type, body) of one request on a fresh connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.getheader("content-type") or "", response.read()
    finally:
        connection.close()


def in_list_sql(count):
    """A SELECT of the odd ids up to 2 * count, listed one by one."""
    ids = ",".join(str(n) for n in range(1, 2 * count, 2))
    return f"SELECT count(), sum(u) FROM url_ids WHERE u IN ({ids})"


class UrlCase(unittest.TestCase):
    """One ClickHouse; quillet-servers with the default head limit, a large one and a small one."""

    @classmethod
    def setUpClass(cls):
        cls.clickhouse = ClickHouse()
        cls.clickhouse.__enter__()
        cls.servers = []
        try:
            cls.clickhouse.check("CREATE TABLE url_ids (u UInt64) ENGINE = MergeTree ORDER BY u")
            cls.clickhouse.check("INSERT INTO url_ids SELECT number + 1 FROM system.numbers LIMIT %d" % ROWS)
            cls.clickhouse_port = int(cls.clickhouse.url.rstrip("/").rsplit(":", 1)[1])
            cls.default = cls.start()
            cls.large = cls.start("--max-head-bytes", str(2 << 20))
            cls.small = cls.start("--max-head-bytes", str(SMALL_HEAD))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls, *args):
        server = Server(extra_args=("--max-small-body-bytes", "65536", *args))
        cls.servers.append(server)
        server.key = server.bootstrap(f"url-{len(cls.servers)}")
        # One destination whose long lists are moved into external data, one that sends SQL as it is.
        server.lists = server.add_destination(server.key, cls.clickhouse.url, min_in_list_items=50)["id"]
        server.plain = server.add_destination(server.key, cls.clickhouse.url, min_in_list_items=0)["id"]
        return server

    @classmethod
    def tearDownClass(cls):
        try:
            for server in cls.servers:
                status, log = server.stop()
                assert status == 0, log
        finally:
            cls.clickhouse.__exit__(None, None, None)

    def direct(self, method, query_string, body=None):
        return request(self.clickhouse_port, method, "/?" + query_string, body)

    def proxied(self, server, dst, method, query_string, body=None, headers=None):
        return request(server.port, method, f"/v1/proxy/clickhouse/{dst}/?{query_string}", body,
                       {"x-api-key": server.key, **(headers or {})})

    def expected(self, count):
        return self.clickhouse.check(f"SELECT count(), sum(u) FROM url_ids WHERE u % 2 = 1 AND u < {2 * count}").encode()


class SqlInThePostUrl(UrlCase):
    def test_long_query_parameters_get_the_right_rows(self):
        five_thousand = urllib.parse.urlencode({"query": in_list_sql(5000)})
        self.assertTrue(16 << 10 < len(five_thousand) < 64 << 10, len(five_thousand))
        self.assertEqual(self.direct("POST", five_thousand, b""), (400, "", b""), "ClickHouse takes it directly now")
        hundred_thousand = urllib.parse.urlencode({"query": in_list_sql(100000)})
        self.assertGreater(len(hundred_thousand), 64 << 10)
        cases = [
            ("5,000 ids, lists moved", self.default, "lists", five_thousand, 5000),
            ("5,000 ids, SQL as it is", self.default, "plain", five_thousand, 5000),
            ("100,000 ids, lists moved, with a head limit raised", self.large, "lists", hundred_thousand, 100000),
        ]
        for name, server, dst, query_string, count in cases:
            with self.subTest(name):
                status, _, body = self.proxied(server, getattr(server, dst), "POST", query_string, b"")
                self.assertEqual((status, body), (200, self.expected(count)))

    def test_an_insert_in_the_url_keeps_its_rows_in_the_body(self):
        self.clickhouse.check("CREATE TABLE url_insert (u UInt64, s String) ENGINE = Memory")
        # The INSERT's own text, padded with a comment, takes the URL past ClickHouse's limit.
        sql = "INSERT INTO url_insert /* " + "x" * CLICKHOUSE_MAX_URL + " */ FORMAT TabSeparated"
        query_string = urllib.parse.urlencode({"query": sql})
        rows = "".join(f"{n}\trow {n}\n" for n in range(1000)).encode()
        self.assertEqual(self.direct("POST", query_string, rows)[0], 400)
        # http.client sends an iterable without a length chunked.
        for name, body in [("with its length", rows), ("chunked", lambda: iter([rows[:5000], rows[5000:]]))]:
            with self.subTest(name):
                status, _, answer = self.proxied(self.default, self.default.plain, "POST", query_string,
                                                 body() if callable(body) else body)
                self.assertEqual(status, 200, answer)
        self.assertEqual(self.clickhouse.check("SELECT count(), sum(u), uniqExact(s) FROM url_insert"),
                         f"2000\t{2 * sum(range(1000))}\t1000\n")

    def test_past_the_default_head_limit_100000_ids_get_414_in_the_proxys_format(self):
        query_string = urllib.parse.urlencode({"query": in_list_sql(100000)})
        status, content_type, body = self.proxied(self.default, self.default.lists, "POST", query_string, b"")
        self.assertEqual(status, 414)
        self.assertTrue(content_type.startswith("text/plain"), content_type)
        line = body.decode()
        self.assertTrue(line.startswith(f"upstream of {self.default.lists} ") and line.endswith("\n"), line)
        self.assertEqual(line.count("\n"), 1, line)
        self.assertIn("65536", line)


class ClickHousesUrlLimit(UrlCase):
    def padded(self, length):
        """A query string of exactly `length` bytes less the "/?" before it: a SELECT padded with a comment."""
        start = urllib.parse.urlencode({"query": "SELECT 42 /* "})
        end = urllib.parse.quote(" */")
        return start + "x" * (length - 2 - len(start) - len(end)) + end

    def test_a_url_works_through_the_proxy_whenever_it_works_directly(self):
        for length in (CLICKHOUSE_MAX_URL - 1, CLICKHOUSE_MAX_URL, CLICKHOUSE_MAX_URL + 1):
            query_string = self.padded(length)
            self.assertEqual(len("/?" + query_string), length)
            for method in ("GET", "POST"):
                with self.subTest(length=length, method=method):
                    body = b"" if method == "POST" else None
                    direct_status, _, direct_body = self.direct(method, query_string, body)
                    self.assertEqual(direct_status, 200 if length <= CLICKHOUSE_MAX_URL else 400, direct_body)
                    status, _, answer = self.proxied(self.default, self.default.plain, method, query_string, body)
                    if method == "GET":
                        # A GET stays a GET: it goes without the proxy's query id, as it came.
                        self.assertEqual((status, answer), (direct_status, direct_body))
                    else:
                        # A POST's SQL moves into the body: it works even where it does not directly.
                        self.assertEqual((status, answer), (200, b"42\n"))


class HeadLimit(UrlCase):
    def test_a_head_past_the_limit_is_refused_in_the_endpoints_format(self):
        long_query = "query=" + "x" * (2 * SMALL_HEAD)
        long_field = {"X-Padding": "p" * (2 * SMALL_HEAD)}
        proxy = f"/v1/proxy/clickhouse/{self.small.plain}/"
        cases = [
            ("a proxy path's long request line", "GET", proxy + "?" + long_query, {}, 414, "proxy"),
            ("a proxy path's long fields", "POST", proxy, long_field, 431, "proxy"),
            ("a long proxy path", "GET", proxy + "p" * (2 * SMALL_HEAD), {}, 414, "proxy"),
            ("another endpoint's long request line", "GET", "/healthz?" + long_query, {}, 414, "json"),
            ("another endpoint's long fields", "GET", "/v1/clickhouse/destinations", long_field, 431, "json"),
        ]
        for name, method, target, headers, status, form in cases:
            with self.subTest(name):
                got, content_type, body = request(self.small.port, method, target, b"" if method == "POST" else None,
                                                  {"x-api-key": self.small.key, **headers})
                self.assertEqual(got, status, body)
                if form == "json":
                    self.assertEqual(content_type, "application/json")
                    self.assertIn("2048 bytes", json.loads(body)["error"])
                else:
                    self.assertTrue(content_type.startswith("text/plain"), content_type)
                    line = body.decode()
                    self.assertTrue(line.startswith(f"upstream of {self.small.plain} was not sent the request: "), line)
                    self.assertTrue(line.endswith(" bytes)\n") and line.count("\n") == 1, line)
        # Just under the limit the same proxy path is served.
        status, _, body = request(self.small.port, "POST", proxy, b"SELECT 1", {"x-api-key": self.small.key})
        self.assertEqual((status, body), (200, b"1\n"))


class WhatGoesUpstream(unittest.TestCase):
    """--clickhouse-max-url-bytes at a small value, against a scripted upstream that shows the request."""

    MAX_URL = 300

    def test_the_url_stays_within_the_limit(self):
        server = Server(extra_args=("--clickhouse-max-url-bytes", str(self.MAX_URL)))
        try:
            key = server.bootstrap("url-upstream")
            with FakeService() as upstream:
                dst = server.add_destination(key, upstream.url, min_in_list_items=0)["id"]
                short = "SELECT 1"
                long = "SELECT '" + "é" * 60 + "'"  # 372 bytes encoded
                query_id = re.compile(r"&query_id=[0-9a-f-]{36}$")
                compressed = gzip.compress(b" FORMAT TSV")
                cases = [
                    # name, method, SQL in the URL, body, request fields, SQL moved, query id added
                    ("a short URL keeps its SQL and gets a query id", "POST", short, b"", {}, False, True),
                    ("a POST's SQL goes in front of its body", "POST", long, b" FORMAT TSV", {}, True, True),
                    ("a GET keeps its SQL and goes without a query id", "GET", long, None, {}, False, False),
                    ("a compressed body keeps the SQL in the URL, without a query id", "POST", long, compressed,
                     {"Content-Encoding": "gzip"}, False, False),
                ]
                for name, method, sql, body, fields, moved, with_id in cases:
                    with self.subTest(name):
                        upstream.queue(Answer(200, b"1\n"))
                        query_string = urllib.parse.urlencode({"database": "db", "query": sql})
                        status, _, answer = request(server.port, method, f"/v1/proxy/clickhouse/{dst}/?{query_string}",
                                                    body, {"x-api-key": key, **fields})
                        self.assertEqual((status, answer), (200, b"1\n"))
                        got = upstream.received[-1]
                        self.assertEqual(got.method, method)
                        if moved or with_id:
                            self.assertLessEqual(len(got.target), self.MAX_URL)
                        self.assertEqual(bool(query_id.search(got.target)), with_id, got.target)
                        target = query_id.sub("", got.target)
                        if moved:
                            self.assertEqual(target, "/?database=db")
                            self.assertEqual(got.body, sql.encode() + b"\n" + body)
                        else:
                            self.assertEqual(target, "/?" + query_string)
                            self.assertEqual(got.body, body or b"")
        finally:
            status, log = server.stop()
            self.assertEqual(status, 0, log)


if __name__ == "__main__":
    unittest.main()
