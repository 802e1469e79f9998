"""The hosted ClickHouse proxy against a real ClickHouse server: access, pass-through of
credentials, sessions, parameters, compression and errors, the IN-list rewrite on typed columns,
streaming of large answers, cancelling a query whose client left, and unreachable upstreams."""

import base64
import gzip
import http.client
import json
import os
import socket
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import PASSWORD_USER, ClickHouse  # noqa: E402
from server_process import Server  # noqa: E402

MIN_ITEMS = 50
REWRITES_HEADER = "x-quillet-rewrites"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProxyCase(unittest.TestCase):
    """One ClickHouse and one quillet-server for the whole file, with a destination per workspace."""

    @classmethod
    def setUpClass(cls):
        cls.clickhouse = ClickHouse()
        cls.clickhouse.__enter__()
        try:
            cls.server = Server(extra_args=("--max-small-body-bytes", "65536"))
            cls.key = cls.bootstrap("proxy-e2e")
            cls.other_key = cls.bootstrap("proxy-e2e-other")
            cls.dst = cls.add_destination(cls.key, cls.clickhouse.url, MIN_ITEMS)
            cls.load_tables()
        except BaseException:
            cls.clickhouse.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            status, log = cls.server.stop()
            cls.server_log = log
            assert status == 0, log
            assert cls.key not in log and cls.other_key not in log, "a key reached the log"
        finally:
            cls.clickhouse.__exit__(None, None, None)

    @classmethod
    def bootstrap(cls, slug):
        status, _, body = cls.server.raw("POST", "/v1/auth/bootstrap", json.dumps({"workspace_slug": slug}).encode())
        assert status == 201, body
        return json.loads(body)["api_key"]

    @classmethod
    def add_destination(cls, key, upstream, min_items):
        body = json.dumps({"name": "ch", "upstream_base_url": upstream, "min_in_list_items": min_items}).encode()
        status, _, answer = cls.server.raw("POST", "/v1/clickhouse/destinations", body, headers={"x-api-key": key})
        assert status == 201, answer
        return json.loads(answer)["id"]

    @classmethod
    def load_tables(cls):
        cls.direct("CREATE TABLE typed (u UInt64, i Int32, d Date, s String) ENGINE = MergeTree ORDER BY u")
        rows = []
        for n in range(1, 2001):
            day = f"2024-{1 + n % 12:02d}-{1 + n % 28:02d}"
            rows.append(f"{n * 1000003}\t{n - 1000}\t{day}\tid'{n}\\\\é\n")
        cls.direct("INSERT INTO typed FORMAT TabSeparated", "".join(rows).encode())

    @classmethod
    def direct(cls, sql, data=None, params=None):
        status, body = cls.clickhouse.query(sql, data=data, params=params)
        assert status == 200, body
        return body

    def proxy(self, method, path_and_query, body=None, headers=None, key=None, dst=None):
        """One request through the proxy; (status, headers as a dict in lower case, body)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=120)
        all_headers = {"x-api-key": key or self.key}
        if key == "":
            del all_headers["x-api-key"]
        all_headers.update(headers or {})
        try:
            connection.request(method, f"/v1/proxy/clickhouse/{dst or self.dst}/{path_and_query}", body=body,
                               headers=all_headers)
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def post(self, sql, params=None, **kwargs):
        query = "?" + urllib.parse.urlencode(params) if params else ""
        return self.proxy("POST", query, body=sql.encode() if isinstance(sql, str) else sql, **kwargs)


class Access(ProxyCase):
    def test_keys_and_destinations(self):
        cases = [
            ("missing key", "", self.dst, 401),
            ("unknown key", "qlt_unknown", self.dst, 401),
            ("another workspace's destination", self.other_key, self.dst, 404),
            ("unknown destination", self.key, "dst_nonexistent", 404),
        ]
        for name, key, dst, status in cases:
            with self.subTest(name):
                got, _, _ = self.proxy("POST", "", body=b"SELECT 1", key=key, dst=dst)
                self.assertEqual(got, status)

    def test_a_key_in_the_url_is_not_accepted(self):
        status, _, _ = self.proxy("POST", "?" + urllib.parse.urlencode({"x-api-key": self.key}), body=b"SELECT 1",
                                  key="")
        self.assertEqual(status, 401)

    def test_unreachable_upstream(self):
        dst = self.add_destination(self.key, f"http://127.0.0.1:{free_port()}", MIN_ITEMS)
        status, headers, body = self.proxy("POST", "", body=b"SELECT 1", dst=dst)
        self.assertEqual(status, 502)
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        line = body.decode()
        self.assertIn(dst, line)
        self.assertEqual(line.count("\n"), 1 if line.endswith("\n") else 0)


class PassThrough(ProxyCase):
    def test_select_get_and_post(self):
        direct = self.direct("SELECT count(), sum(u) FROM typed")
        status, _, body = self.proxy("GET", "?" + urllib.parse.urlencode({"query": "SELECT count(), sum(u) FROM typed"}))
        self.assertEqual((status, body), (200, direct))
        status, _, body = self.post("SELECT count(), sum(u) FROM typed")
        self.assertEqual((status, body), (200, direct))

    def test_insert_with_data_in_the_body(self):
        self.direct("CREATE TABLE inserted (n UInt32, s String) ENGINE = Memory")
        cases = [
            ("INSERT INTO inserted FORMAT TSV\n1\tone\n2\ttwo\n", None),
            ("3\tthree\n", {"query": "INSERT INTO inserted FORMAT TSV"}),
            ("INSERT INTO inserted VALUES (4, 'fo''ur'), (5, 'five')", None),
        ]
        for body, params in cases:
            with self.subTest(body):
                status, _, answer = self.post(body, params)
                self.assertEqual(status, 200, answer)
        self.assertEqual(self.direct("SELECT n, s FROM inserted ORDER BY n"),
                         b"1\tone\n2\ttwo\n3\tthree\n4\tfo\\'ur\n5\tfive\n")

    def test_clickhouse_errors_pass_through(self):
        for sql in ("SELEC 1", "SELECT * FROM no_such_table"):
            with self.subTest(sql):
                direct = self.clickhouse.query(sql)
                status, _, body = self.post(sql)
                self.assertEqual(status, direct[0])
                self.assertTrue(body.startswith(b"Code: "), body)
                self.assertEqual(body.split(b",")[0], direct[1].split(b",")[0])

    def test_credentials_pass_through(self):
        user, password = PASSWORD_USER, self.clickhouse.password
        basic = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        cases = [
            ("basic auth", {"Authorization": basic}, None, 200),
            ("wrong basic auth", {"Authorization": "Basic " + base64.b64encode(f"{user}:wrong".encode()).decode()},
             None, None),
            ("headers", {"X-ClickHouse-User": user, "X-ClickHouse-Key": password}, None, 200),
            ("parameters", {}, {"user": user, "password": password}, 200),
        ]
        for name, headers, params, status in cases:
            with self.subTest(name):
                got, _, body = self.post("SELECT 'in'", params, headers=headers)
                if status is None:
                    self.assertNotEqual(got, 200)
                    self.assertIn(b"password", body)
                else:
                    self.assertEqual((got, body), (status, b"in\n"))

    def test_session_temporary_tables(self):
        params = {"session_id": f"proxy-e2e-{os.getpid()}"}
        status, _, body = self.post("CREATE TEMPORARY TABLE t (n UInt8)", params)
        self.assertEqual(status, 200, body)
        status, _, body = self.post("INSERT INTO t VALUES (7)", params)
        self.assertEqual(status, 200, body)
        status, _, body = self.post("SELECT n FROM t", params)
        self.assertEqual((status, body), (200, b"7\n"))

    def test_settings_and_format_parameters_pass_through(self):
        status, _, body = self.post("SELECT 1 AS one", {"default_format": "JSONEachRow", "max_threads": "1"})
        self.assertEqual((status, body), (200, b'{"one":1}\n'))

    def test_gzip_answers_pass_through_compressed(self):
        status, headers, body = self.post("SELECT number FROM system.numbers LIMIT 10000",
                                          {"enable_http_compression": "1"}, headers={"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(body), "".join(f"{n}\n" for n in range(10000)).encode())


class Rewrite(ProxyCase):
    def rows(self, sql):
        status, headers, body = self.post(sql)
        self.assertEqual(status, 200, body)
        return headers.get(REWRITES_HEADER), body

    def test_a_list_too_long_for_clickhouse_returns_the_right_rows(self):
        ids = list(range(1000003, 1000003 * 100001, 1000003))  # 100,000 ids, 2,000 of them in the table
        sql = f"SELECT count(), sum(u) FROM typed WHERE u IN ({', '.join(map(str, ids))})"
        status, body = self.clickhouse.query(sql)
        self.assertNotEqual(status, 200)
        self.assertIn(b"Max query size exceeded", body)
        rewritten, body = self.rows(sql)
        self.assertIsNotNone(rewritten)
        self.assertEqual(body, self.direct("SELECT count(), sum(u) FROM typed"))

    def test_typed_columns_in_and_not_in(self):
        def listed(values, quote):
            return ", ".join(f"'{v}'" if quote else str(v) for v in values)

        us = [n * 1000003 for n in range(1, 400, 3)] + [7]
        ints = [n - 1000 for n in range(1, 400, 3)] + [-5000]
        days = [f"2024-{month:02d}-{day:02d}" for month in range(1, 13) for day in range(1, 6)]
        strings = [f"id''{n}\\\\é" for n in range(1, 300, 2)] + ["nobody"]
        cases = [
            ("UInt64", "u", listed(us, False)),
            ("Int32", "i", listed(ints, False)),
            ("Date", "d", listed(days, True)),
            ("String with quotes, backslashes and non-ASCII text", "s", listed(strings, True)),
        ]
        for name, column, items in cases:
            for operator in ("IN", "NOT IN"):
                with self.subTest(name, operator=operator):
                    sql = f"SELECT count(), sum(u) FROM typed WHERE {column} {operator} ({items})"
                    rewritten, body = self.rows(sql)
                    self.assertIsNotNone(rewritten, "the list was not moved")
                    self.assertEqual(body, self.direct(sql))
                    self.assertNotEqual(body, b"0\t0\n")

    def test_lists_that_must_stay(self):
        short = ", ".join(str(n) for n in range(MIN_ITEMS - 1))
        with_null = ", ".join(["NULL"] + [str(n) for n in range(MIN_ITEMS)])
        tuples = ", ".join(f"({n}, {n})" for n in range(MIN_ITEMS))
        cases = [
            ("just under the threshold", f"SELECT count() FROM typed WHERE u IN ({short})"),
            ("NULL in NOT IN", f"SELECT count() FROM typed WHERE u NOT IN ({with_null})"),
            ("tuples", f"SELECT count() FROM typed WHERE (u, u) IN ({tuples})"),
            ("an expression on the left", f"SELECT count() FROM typed WHERE u + 1 IN ({short}, {MIN_ITEMS})"),
        ]
        for name, sql in cases:
            with self.subTest(name):
                status, headers, body = self.post(sql)
                direct = self.clickhouse.query(sql)
                self.assertEqual((status, body), direct)
                self.assertIsNone(headers.get(REWRITES_HEADER))

    def test_get_is_never_rewritten(self):
        items = ", ".join(str(n * 1000003) for n in range(1, MIN_ITEMS + 1))
        sql = f"SELECT count() FROM typed WHERE u IN ({items})"
        status, headers, body = self.proxy("GET", "?" + urllib.parse.urlencode({"query": sql}))
        self.assertEqual((status, body), (200, f"{MIN_ITEMS}\n".encode()))
        self.assertIsNone(headers.get(REWRITES_HEADER))


def read_until_closed(connection):
    """Everything the server sends until it closes the connection."""
    received = b""
    while True:
        try:
            piece = connection.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            raise AssertionError(f"the server never closed the connection after {received[:300]!r}")
        if not piece:
            break
        received += piece
    return received


class Wire(ProxyCase):
    """What the proxy says on the wire to clients that speak HTTP/1.0 or send broken framing."""

    def raw(self, head_lines, body=b""):
        """Sends one request on a raw connection; everything the server sends until it closes."""
        head = f"POST /v1/proxy/clickhouse/{self.dst}/ HTTP/1.{head_lines[0]}\r\nHost: t\r\nx-api-key: {self.key}\r\n"
        head += "".join(line + "\r\n" for line in head_lines[1:])
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as connection:
            connection.sendall(head.encode() + b"\r\n" + body)
            return read_until_closed(connection)

    def test_an_http_1_0_client_gets_an_answer_ended_by_closing(self):
        # ClickHouse answers a query without Content-Length: to an HTTP/1.1 client the proxy
        # relays it chunked, which an HTTP/1.0 client cannot read.
        sql = b"SELECT number FROM system.numbers LIMIT 20000"
        direct = self.direct(sql.decode())
        for name, lines in [("plain", ["0"]), ("asking to keep the connection", ["0", "Connection: keep-alive"])]:
            with self.subTest(name):
                received = self.raw(lines + [f"Content-Length: {len(sql)}"], sql)
                head, _, body = received.partition(b"\r\n\r\n")
                fields = head.decode().lower()
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertNotIn("transfer-encoding", fields)
                self.assertIn("connection: close", fields)
                self.assertEqual(body, direct)
        # HTTP/1.1 clients still get it chunked.
        received = self.raw(["1", f"Content-Length: {len(sql)}", "Connection: close"], sql)
        self.assertIn(b"transfer-encoding: chunked", received.partition(b"\r\n\r\n")[0].lower())

    def test_a_malformed_chunked_body_gets_400(self):
        self.direct("CREATE TABLE chunks (n UInt32) ENGINE = Memory")
        insert = "?" + urllib.parse.urlencode({"query": "INSERT INTO chunks FORMAT TSV"})
        cases = [
            # Read whole first, to rewrite its SQL.
            ("a bad chunk size in SQL to rewrite", "", b"8\r\nSELECT 1\r\nzz\r\n"),
            ("a chunk longer than it said in SQL to rewrite", "", b"3\r\nSELECT 1\r\n0\r\n\r\n"),
            # Streamed up as it comes: the upstream's request is under way.
            ("a bad chunk size in rows streamed up", insert, b"2\r\n1\n\r\nzz\r\n"),
        ]
        for name, query, body in cases:
            with self.subTest(name):
                head = f"POST /v1/proxy/clickhouse/{self.dst}/{query} HTTP/1.1\r\nHost: t\r\nx-api-key: {self.key}\r\n"
                head += "Transfer-Encoding: chunked\r\n\r\n"
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as connection:
                    connection.sendall(head.encode() + body)
                    received = read_until_closed(connection)
                head, _, answer = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), received)
                self.assertIn(b"content-type: text/plain", head.lower())
                line = answer.decode()
                self.assertIn(self.dst, line)
                self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)
        # The upstream goes on serving.
        status, _, body = self.post("SELECT 1")
        self.assertEqual((status, body), (200, b"1\n"))

    def test_a_coding_before_chunked_is_not_understood(self):
        # Were it taken, the body would go upstream without its gzip coding.
        received = self.raw(["1", "Transfer-Encoding: gzip, chunked", "Connection: close"],
                            b"8\r\nSELECT 1\r\n0\r\n\r\n")
        self.assertTrue(received.startswith(b"HTTP/1.1 501 "), received)


class Streaming(ProxyCase):
    def test_a_client_that_leaves_has_its_query_killed(self):
        marker = f"proxy_e2e_leaves_{os.getpid()}"
        # ClickHouse keeps no trailing comment in system.processes: the marker is an alias.
        sql = f"SELECT count() AS {marker} FROM (SELECT number FROM system.numbers LIMIT 100000000000)"
        connection = socket.create_connection(("127.0.0.1", self.server.port))
        body = sql.encode()
        connection.sendall(f"POST /v1/proxy/clickhouse/{self.dst}/ HTTP/1.1\r\nHost: t\r\nx-api-key: {self.key}\r\n"
                           f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        running = f"SELECT count() FROM system.processes WHERE query LIKE '%{marker}%' AND query NOT LIKE '%processes%'"
        deadline = time.monotonic() + 30
        while self.direct(running) != b"1\n":
            self.assertLess(time.monotonic(), deadline, "the query never started")
            time.sleep(0.1)
        connection.close()
        deadline = time.monotonic() + 30
        while self.direct(running) != b"0\n":
            self.assertLess(time.monotonic(), deadline, "the query still runs after its client left")
            time.sleep(0.1)

    # The sanitizers keep freed memory aside, so the peak would not show what the proxy holds.
    @unittest.skipIf("ASAN_OPTIONS" in os.environ, "the sanitizers hold freed memory")
    def test_a_large_answer_streams_through_bounded_memory(self):
        rows = 40_000_000
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        connection.request("POST", f"/v1/proxy/clickhouse/{self.dst}/",
                           body=f"SELECT number FROM system.numbers LIMIT {rows} FORMAT RowBinary".encode(),
                           headers={"x-api-key": self.key})
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        received = 0
        while True:
            piece = response.read(1 << 20)
            if not piece:
                break
            received += len(piece)
        connection.close()
        self.assertEqual(received, rows * 8)
        with open(f"/proc/{self.server.process.pid}/status") as f:
            peak_kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak_kib * 1024, 64 << 20)


if __name__ == "__main__":
    unittest.main()
