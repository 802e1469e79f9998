"""The column types the ClickHouse proxy learns for its IN-list rewrite, against a real ClickHouse
18.16 with a second user kept to one database: learned per identity, database and session, only
from answers that worked, forgotten when the server refuses one, and never telling a user about a
table they could not DESCRIBE themselves."""

import json
import os
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import LIMITED_DATABASE, LIMITED_USER, ClickHouse  # noqa: E402
from server_process import Server  # noqa: E402

MIN_ITEMS = 50
REWRITES_HEADER = "x-quillet-rewrites"
# Far past what ClickHouse parses as SQL by default (max_query_size, 256 KiB).
BIG = 200000


def listed(values):
    return ", ".join(str(v) for v in values)


class TypesCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clickhouse = ClickHouse()
        cls.clickhouse.__enter__()
        try:
            cls.server = Server(extra_args=("--max-small-body-bytes", "65536"))
            status, _, body = cls.server.raw("POST", "/v1/auth/bootstrap", b"{}")
            assert status == 201, body
            cls.key = json.loads(body)["api_key"]
            body = json.dumps({"name": "ch", "upstream_base_url": cls.clickhouse.url,
                               "min_in_list_items": MIN_ITEMS}).encode()
            status, _, answer = cls.server.raw("POST", "/v1/clickhouse/destinations", body, {"x-api-key": cls.key})
            assert status == 201, answer
            cls.dst = json.loads(answer)["id"]
            for sql in (
                    f"CREATE DATABASE {LIMITED_DATABASE}",
                    "CREATE DATABASE priv",
                    "CREATE TABLE priv.hr (id UInt32, ssn String, salary UInt32) ENGINE = MergeTree ORDER BY id",
                    "INSERT INTO priv.hr SELECT number, toString(number * 7), number * 100 FROM system.numbers "
                    "LIMIT 1000",
                    f"CREATE TABLE {LIMITED_DATABASE}.u (id UInt64) ENGINE = MergeTree ORDER BY id",
                    f"INSERT INTO {LIMITED_DATABASE}.u SELECT number * 3 FROM system.numbers LIMIT 1000",
                    "CREATE TABLE default.u (id UInt32) ENGINE = MergeTree ORDER BY id",
                    "INSERT INTO default.u SELECT number FROM system.numbers LIMIT 10"):
                cls.clickhouse.check(sql)
        except BaseException:
            cls.clickhouse.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            status, log = cls.server.stop()
            assert status == 0, log
            assert cls.key not in log, "a key reached the log"
            assert cls.clickhouse.password not in log, "a password reached the log"
        finally:
            cls.clickhouse.__exit__(None, None, None)

    def post(self, sql, params=None, headers=None):
        """(status, X-Quillet-Rewrites or None, body) of one query through the proxy."""
        query = "?" + urllib.parse.urlencode(params) if params else ""
        status, headers_got, body = self.server_request(query, sql, headers)
        return status, headers_got.get(REWRITES_HEADER), body

    def server_request(self, query, sql, headers):
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=120)
        try:
            connection.request("POST", f"/v1/proxy/clickhouse/{self.dst}/{query}", body=sql.encode(),
                               headers={"x-api-key": self.key, **(headers or {})})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def direct(self, sql, params=None, user=None, password=None):
        return self.clickhouse.query(sql, params=params, user=user, password=password)


class WhoAsks(TypesCase):
    def test_a_user_learns_nothing_of_a_table_they_cannot_describe(self):
        lists = {
            "salary": listed(range(0, 100 * MIN_ITEMS, 100)),
            "ssn": ", ".join(f"'{n * 7}'" for n in range(MIN_ITEMS)),
            "nothing": listed(range(MIN_ITEMS)),
        }
        # The administrator's queries teach the proxy the table's types.
        for column in ("salary", "ssn"):
            sql = f"SELECT count() FROM priv.hr WHERE {column} IN ({lists[column]})"
            status, rewrites, body = self.post(sql)
            self.assertEqual((status, body), (200, f"{MIN_ITEMS}\n".encode()))
            self.assertEqual(rewrites, "in_list_to_temp_table=1")
        # The limited user is refused as directly, and what the proxy says is the same whatever
        # the column's type, and whether the column exists at all.
        seen = set()
        for column, items in lists.items():
            with self.subTest(column=column):
                sql = f"SELECT count() FROM priv.hr WHERE {column} IN ({items})"
                direct = self.direct(sql, user=LIMITED_USER)
                status, rewrites, body = self.post(sql, headers={"X-ClickHouse-User": LIMITED_USER})
                self.assertNotEqual(direct[0], 200)
                self.assertEqual((status, body.split(b",")[0]), (direct[0], direct[1].split(b",")[0]))
                self.assertNotIn("=1", rewrites or "")
                seen.add(rewrites)
        self.assertEqual(len(seen), 1, seen)

    def test_a_failed_ask_is_not_remembered(self):
        ids = range(0, 3 * BIG, 3)
        sql = f"SELECT count() FROM {LIMITED_DATABASE}.u WHERE id IN ({listed(ids)})"
        later = f"SELECT count() FROM {LIMITED_DATABASE}.later WHERE id IN ({listed(ids)})"
        cases = [
            ("a wrong password", sql, {"user": "default", "password": "wrong"}, None),
            ("a table that does not exist yet", later, {}, f"CREATE TABLE {LIMITED_DATABASE}.later (id UInt64) "
                                                           "ENGINE = MergeTree ORDER BY id"),
        ]
        for name, query, failing, then in cases:
            with self.subTest(name):
                status, rewrites, body = self.post(query, failing)
                self.assertNotEqual(status, 200, body)
                if then:
                    self.clickhouse.check(then)
                    self.clickhouse.check(f"INSERT INTO {LIMITED_DATABASE}.later SELECT * FROM {LIMITED_DATABASE}.u")
                status, rewrites, body = self.post(query)
                self.assertEqual((status, rewrites, body), (200, "in_list_to_temp_table=1", b"1000\n"))


class Sessions(TypesCase):
    def test_the_types_are_those_the_session_sees(self):
        ids = listed(range(0, 3 * MIN_ITEMS * 2, 3))
        cases = [
            ("USE of another database", [f"USE {LIMITED_DATABASE}"], f"SELECT count() FROM u WHERE id IN ({ids})"),
            ("a temporary table hiding a table", ["CREATE TEMPORARY TABLE u (id UInt64)",
                                                  "INSERT INTO u VALUES (3), (6), (7)"],
             f"SELECT count() FROM u WHERE id IN ({ids})"),
        ]
        for number, (name, setup, sql) in enumerate(cases):
            with self.subTest(name):
                # Outside the session, `u` is default.u (UInt32): the proxy must not learn that one.
                self.assertEqual(self.post(f"SELECT count() FROM u WHERE id IN ({ids})")[0], 200)
                proxied = {"session_id": f"types-e2e-proxied-{number}-{os.getpid()}"}
                direct = {"session_id": f"types-e2e-direct-{number}-{os.getpid()}"}
                for statement in setup:
                    self.assertEqual(self.post(statement, proxied)[0], 200)
                    self.assertEqual(self.direct(statement, direct)[0], 200)
                expected = self.direct(sql, direct)
                self.assertEqual(expected[0], 200, expected)
                status, rewrites, body = self.post(sql, proxied)
                self.assertEqual((status, body), expected)
                self.assertEqual(rewrites, "in_list_to_temp_table=1")


    def test_a_busy_session_leaves_the_query_as_written(self):
        session = {"session_id": f"types-e2e-busy-{os.getpid()}"}
        sleeping = threading.Thread(target=self.direct, args=("SELECT sleep(3)", session))
        sleeping.start()
        try:
            while self.direct("SELECT count() FROM system.processes WHERE query = 'SELECT sleep(3)'")[1] == b"0\n":
                time.sleep(0.05)
            sql = f"SELECT count() FROM {LIMITED_DATABASE}.u WHERE id IN ({listed(range(MIN_ITEMS))})"
            status, rewrites, body = self.post(sql, session)
        finally:
            sleeping.join()
        # ClickHouse refuses the DESCRIBE and then the query itself: code 373, the session is busy.
        self.assertEqual((status, body.split(b",")[0]), (500, b"Code: 373"))
        self.assertEqual(rewrites, "in_list_to_temp_table=0 (column types not learned: the session is busy)")
        # Nothing was remembered: once the session is free, the types are learned in it.
        self.assertEqual(self.post(sql, session), (200, "in_list_to_temp_table=1", b"17\n"))


class Recovery(TypesCase):
    def test_a_refused_type_is_forgotten_and_the_query_goes_as_written(self):
        self.clickhouse.check("CREATE TABLE changing (id UInt32) ENGINE = MergeTree ORDER BY id")
        sql = f"SELECT count() FROM changing WHERE id IN ({listed(range(MIN_ITEMS))})"
        self.assertEqual(self.post(sql), (200, "in_list_to_temp_table=1", b"0\n"))
        # The table changes under the learned type.
        self.clickhouse.check("DROP TABLE changing")
        self.clickhouse.check("CREATE TABLE changing (id UInt64) ENGINE = MergeTree ORDER BY id")
        self.clickhouse.check("INSERT INTO changing SELECT number FROM system.numbers LIMIT 10")
        status, rewrites, body = self.post(sql)
        self.assertEqual((status, body), (200, b"10\n"))
        self.assertIn("sent again as written", rewrites)
        # Then learned afresh.
        self.assertEqual(self.post(sql), (200, "in_list_to_temp_table=1", b"10\n"))


if __name__ == "__main__":
    unittest.main()
