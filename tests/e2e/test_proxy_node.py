"""The official ClickHouse Node.js client (`@clickhouse/client`, pinned in node/) against the real
proxy and a real ClickHouse, configured exactly as the README shows: what it reads through the
proxy is what ClickHouse answers directly."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import ClickHouse  # noqa: E402
from server_process import Server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class NodeClientTest(unittest.TestCase):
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

    def direct(self, sql):
        return self.clickhouse.check(sql).strip()

    def test_ping_and_select_as_configured_in_the_readme(self):
        self.assertEqual(self.run_client("ping"), {"ping": True})
        got = self.run_client("select")
        self.assertEqual(got["rows"], [{"x": 1, "v": self.direct("SELECT version()")}])

    def test_a_list_too_long_for_clickhouse_gives_the_right_count(self):
        got = self.run_client("long_list")
        self.assertEqual(got.get("rows"), [{"n": "200000"}], got)
        self.assertEqual(got["rewrites"], "in_list_to_temp_table=1")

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


if __name__ == "__main__":
    unittest.main()
