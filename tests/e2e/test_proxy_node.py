"""The official ClickHouse Node.js client (`@clickhouse/client`, pinned in node/) against the real
proxy and a real ClickHouse, configured exactly as the README shows: what it reads through the
proxy is what ClickHouse answers directly. Also, through plain HTTP: compressed bodies rewritten,
and the positions of ClickHouse's errors told in the client's own text."""

import gzip
import json
import os
import re
import subprocess
import urllib.error
import urllib.request
import zlib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import ClickHouse  # noqa: E402
from server_process import Server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class ProxyFixture(unittest.TestCase):
    """A ClickHouse with its tables and a quillet-server with a destination for it, per class."""

    @classmethod
    def setUpClass(cls):
        cls.clickhouse = ClickHouse()
        cls.clickhouse.__enter__()
        try:
            cls.clickhouse.check(
                "CREATE TABLE orders (id UInt64, customer_id UInt64) ENGINE = MergeTree ORDER BY id")
            cls.clickhouse.check("INSERT INTO orders SELECT number, number % 600000 FROM numbers(1200000)")
            cls.clickhouse.check("CREATE TABLE inserted (id UInt64, name String) ENGINE = MergeTree ORDER BY id")
            cls.server = Server(extra_args=("--upstream-networks", "127.0.0.0/8"))
            cls.key = cls.server.bootstrap("node")
            cls.proxy_path = cls.server.add_destination(cls.key, cls.clickhouse.url)["proxy_path"]
        except BaseException:
            cls.clickhouse.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            status, log = cls.server.stop()
            assert status == 0, log
            assert cls.key not in log, "the key reached the log"
        finally:
            cls.clickhouse.__exit__(None, None, None)

    def direct(self, sql):
        return self.clickhouse.check(sql).strip()


class NodeClientTest(ProxyFixture):
    def run_client(self, scenario):
        env = {
            "PATH": os.environ["PATH"],
            "QUILLET_NODE_DIR": os.environ["QUILLET_NODE_DIR"],
            "QUILLET_PROXY_ORIGIN": self.server.url.rstrip("/"),
            "QUILLET_PROXY_PATH": self.proxy_path,
            "QUILLET_API_KEY": self.key,
        }
        done = subprocess.run(["node", os.path.join(HERE, "node", "proxy_client.js"), scenario],
                              capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_ping_and_select_as_configured_in_the_readme(self):
        self.assertEqual(self.run_client("ping"), {"ping": True})
        got = self.run_client("select")
        self.assertEqual(got["rows"], [{"x": 1, "v": self.direct("SELECT version()")}])

    def test_a_list_too_long_for_clickhouse_gives_the_right_count(self):
        got = self.run_client("long_list")
        self.assertEqual(got.get("rows"), [{"n": "200000"}], got)
        self.assertEqual(got["rewrites"], "in_list_to_temp_table=1")

    def test_a_compressed_list_too_long_for_clickhouse_gives_the_right_count(self):
        got = self.run_client("compressed_long_list")
        self.assertEqual(got.get("rows"), [{"n": "200000"}], got)
        self.assertEqual(got["rewrites"], "in_list_to_temp_table=1")

    def test_an_error_after_a_rewritten_list_names_the_clients_position(self):
        got = self.run_client("error_after_list")
        positions = [re.search(r"failed at position (\d+)", got[which] or "") for which in ("rewritten", "as_written")]
        self.assertTrue(all(positions), got)
        self.assertEqual(int(positions[0].group(1)) - int(positions[1].group(1)), got["longer_by"], got)

    def test_insert_lands_every_row(self):
        got = self.run_client("insert")
        self.assertEqual(got.get("rows"), [{"n": "100000", "s": str(sum(range(100000)))}], got)

    def test_a_streamed_answer_arrives_whole(self):
        got = self.run_client("stream")
        self.assertEqual(got, {"count": 2000000, "sum": str(sum(range(2000000)))})

    def test_an_aborted_query_is_stopped_upstream(self):
        got = self.run_client("abort")
        self.assertTrue(got["aborted"], got)
        # The proxy sends KILL QUERY when its client leaves; poll until the query is gone.
        for _ in range(300):
            running = self.direct(f"SELECT count() FROM system.processes WHERE query_id = '{got['query_id']}'")
            if running == "0":
                break
            time.sleep(0.1)
        self.assertEqual(running, "0")


def ids(count):
    return ", ".join(str(i * 5) for i in range(count))


class PlainHttpTest(ProxyFixture):
    """Through urllib, as curl and simple clients send."""

    def post(self, url, sql, headers=None, encode=lambda body: body):
        request = urllib.request.Request(url, data=encode(sql.encode()), headers=headers or {}, method="POST")
        try:
            with urllib.request.urlopen(request, timeout=120) as answer:
                return answer.status, answer.read().decode(), answer.headers.get("x-quillet-rewrites")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode(), error.headers.get("x-quillet-rewrites")

    def proxied(self, sql, headers=None, encode=lambda body: body):
        return self.post(self.server.url.rstrip("/") + self.proxy_path, sql,
                         {"X-API-Key": self.key, **(headers or {})}, encode)

    def test_gzip_and_deflate_bodies_are_rewritten_and_give_the_rows_of_direct(self):
        sql = f"SELECT count() FROM orders WHERE customer_id IN ({ids(100000)})"
        for coding, encode in (("gzip", gzip.compress), ("deflate", zlib.compress)):
            with self.subTest(coding=coding):
                status, body, _ = self.post(self.clickhouse.url, sql, {"Content-Encoding": coding}, encode)
                self.assertEqual(status, 400, "the list fits ClickHouse's max_query_size after all")
                status, body, rewrites = self.proxied(sql, {"Content-Encoding": coding}, encode)
                self.assertEqual((status, body.strip(), rewrites), (200, "200000", "in_list_to_temp_table=1"))
        # A short one, not rewritten, goes as it came and is read by ClickHouse itself.
        status, body, rewrites = self.proxied("SELECT 1", {"Content-Encoding": "gzip"}, gzip.compress)
        self.assertEqual((status, body.strip()), (200, "1"))
        # One that does not inflate goes as it came too: ClickHouse says what is wrong.
        status, body, _ = self.proxied("SELECT 1", {"Content-Encoding": "gzip"}, lambda b: b"not gzip")
        self.assertGreaterEqual(status, 400)
        self.assertNotIn("quillet", body.lower())

    def test_errors_after_a_rewritten_list_name_the_same_position_as_direct(self):
        short = ids(50)  # as long as direct ClickHouse takes: both answers must agree
        for tail in (" ORDER BY", " AND AND 1", " LIMIT", " FORMAT"):
            with self.subTest(tail=tail):
                sql = f"SELECT count() FROM orders WHERE customer_id IN ({ids(5000)}){tail}"
                direct_status, direct, _ = self.post(self.clickhouse.url,
                                                     f"SELECT count() FROM orders WHERE customer_id IN ({short}){tail}")
                status, proxied, rewrites = self.proxied(sql)
                self.assertEqual(rewrites, "in_list_to_temp_table=1")
                self.assertEqual(status, direct_status)
                position = int(re.search(r"failed at position (\d+)", proxied).group(1))
                direct_position = int(re.search(r"failed at position (\d+)", direct).group(1))
                # The same token of the same query, whose list is longer by the difference.
                self.assertEqual(position - (len(ids(5000)) - len(short)), direct_position, proxied)


if __name__ == "__main__":
    unittest.main()
