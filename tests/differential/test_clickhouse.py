"""The rewrite engine's ClickHouse dialect on real ClickHouse: each statement runs as it is and as
quillet-server's POST /v1/rewrite writes it, from equal fresh states, and what comes out must be
the same: the query's rows and their types, and every table afterwards.

Every case runs on two engines: Debian's ClickHouse 18.16 server (OnClickHouse18) and a current
ClickHouse in process through chDB's libchdb.so (OnChDB). A rewrite request does not say which
version it targets, so one output must be right on both."""

import json
import os
import random
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from chdb import ChDB  # noqa: E402
from clickhouse import ClickHouse  # noqa: E402
from server_process import Server  # noqa: E402

THRESHOLD = 5

FIXTURE = [
    "CREATE TABLE t (id UInt64, i Int32, d Date, s String, ns Nullable(String)) ENGINE = MergeTree ORDER BY id",
    "CREATE TABLE u (id UInt64, s Nullable(String)) ENGINE = MergeTree ORDER BY id",
    # Integer lists against other integer types, floats between the integers, NULLs.
    "CREATE TABLE w (id UInt64, i Int8, f Float64, ni Nullable(Int16), dec Decimal(9, 2)) ENGINE = MergeTree ORDER BY id",
]
STRINGS = ["plain", "O'Brien", "it's", "", "é", "日本", "😀", "back\\slash", "x, (y)", "NULL", "1", "  padded  "]
INT32 = [-2147483648, 2147483647, -1, 0, 1, 2, 3, 5, 7, 8, 11, 13]


def quoted(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def fixture_rows():
    rows = []
    for n in range(1, 41):
        key = 18446744073709551615 if n == 40 else n
        s = STRINGS[n % len(STRINGS)]
        ns = "NULL" if n % 4 == 0 else quoted(STRINGS[(n * 5) % len(STRINGS)])
        rows.append(f"({key}, {INT32[n % len(INT32)]}, '2024-01-{1 + n % 7:02d}', {quoted(s)}, {ns})")
    return "INSERT INTO t VALUES " + ", ".join(rows)


def w_rows():
    rows = []
    for n in range(0, 48):
        key = 18446744073709551615 - n if n > 40 else n
        ni = "NULL" if n % 5 == 0 else str(n % 13 - 3)
        rows.append(f"({key}, {(n * 37) % 256 - 128}, {n * 0.5}, {ni}, {n * 0.25})")
    return "INSERT INTO w VALUES " + ", ".join(rows)


DUMPS = ["SELECT * FROM t ORDER BY id", "SELECT * FROM u ORDER BY id, s", "SELECT * FROM w ORDER BY id"]

# (what it shows, SQL, rules expected to apply); lists of THRESHOLD - 1 items stay as written.
CASES = [
    ("UInt64 under", "SELECT id FROM t WHERE id IN (1, 2, 3, 18446744073709551615)", 0),
    ("UInt64 at, beyond Int64", "SELECT id FROM t WHERE id IN (1, 2, 3, 18446744073709551615, 40)", 1),
    ("UInt64 NOT IN", "SELECT id FROM t WHERE id NOT IN (1, 2, 3, 7, 40)", 1),
    ("UInt64 NULLs passed over", "SELECT count() FROM t WHERE id IN (1, NULL, 3, 5, null)", 1),
    ("UInt64 NOT IN with NULL", "SELECT id FROM t WHERE id NOT IN (1, NULL, 3, 5, 7)", 1),
    ("Int32 under", "SELECT id, i FROM t WHERE i IN (1, 2, 3, 4)", 0),
    ("Int32 at, out of range", "SELECT id, i FROM t WHERE i IN (-2147483648, 2147483647, 4294967295, 2, 8)", 1),
    ("Int32 NOT IN out of range", "SELECT id FROM t WHERE i NOT IN (4294967295, -4294967297, 3, 5, 8)", 1),
    ("Date under", "SELECT id, d FROM t WHERE d IN ('2024-01-01', '2024-01-03', '2024-01-05', '2024-01-07')", 0),
    ("Date at, short form", "SELECT id, d FROM t WHERE d IN ('2024-01-01', '2024-01-03', '2024-1-5', '2024-02-29', "
     "'1970-01-02')", 1),
    ("Date NOT IN", "SELECT id FROM t WHERE d NOT IN ('2024-01-01', '2024-01-02', '2024-01-03', '2024-01-04', "
     "'2024-01-05')", 1),
    ("String under", "SELECT id, s FROM t WHERE s IN ('plain', 'O''Brien', 'it\\'s', '')", 0),
    ("String at, quotes and non-ASCII", "SELECT id, s FROM t WHERE s IN ('plain', 'O''Brien', 'it\\'s', 'é', '日本', "
     "'😀', 'back\\\\slash', '', 'x, (y)', 'absent')", 1),
    ("String NOT IN with NULL", "SELECT id FROM t WHERE s NOT IN ('NULL', NULL, '1', '  padded  ', 'Plain')", 1),
    ("Nullable IN with NULL", "SELECT id, ns FROM t WHERE ns IN ('plain', NULL, 'é', '日本', 'absent')", 1),
    ("Nullable NOT IN with NULL", "SELECT id, ns FROM t WHERE ns NOT IN ('plain', NULL, 'é', '日本', 'absent')", 1),
    ("two lists, alias and qualified column", "SELECT a.id FROM t AS a WHERE a.i IN (1, 2, 3, 5, 7) "
     "AND a.s NOT IN ('plain', 'é', '日本', '', 'x')", 2),
    ("in the select list", "SELECT id, s IN ('plain', 'é', '日本', '', 'x') FROM t", 1),
    ("INSERT SELECT", "INSERT INTO u SELECT id, s FROM t WHERE id IN (2, 4, 6, 8, 10, 12)", 1),
    ("INSERT VALUES under the chunk", "INSERT INTO u VALUES (1, 'a'), (2, 'b')", 0),
    ("INSERT VALUES split", "INSERT INTO u VALUES (1, 'a'), (2, 'O''Brien'), (3, '日本'), (4, 'x, (y)'), "
     "(5, NULL)", 1),
    ("INSERT VALUES split by bytes", "INSERT INTO u (id, s) VALUES (6, 'a long value: ÅÄÖ 日本語 😀'), (7, ''), "
     "(8, 'it\\'s')", 1),
]


class ClickHouseDialect:
    """The cases; a subclass names the engine they run on (start_engine) and how a script gets a
    fresh session (fresh_session)."""

    @classmethod
    def setUpClass(cls):
        cls.clickhouse = cls.start_engine()
        try:
            # Lists long enough for ranges on ClickHouse pass the small body limit the e2e tests use.
            cls.server = Server(extra_args=("--max-body-bytes", "1048576", "--max-small-body-bytes", "1048576"))
        except BaseException:
            cls.clickhouse.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.clickhouse.stop()

    def rewrite(self, sql, **options):
        body = json.dumps({"sql": sql, "dialect": "click_house", "min_in_list_items": THRESHOLD,
                           "insert_chunk_size": 2, **options}).encode()
        status, _, answer = self.server.raw("POST", "/v1/rewrite", body,
                                            {"x-workspace": "w", "content-type": "application/json"})
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def run_script(self, statements):
        """Runs the statements in one session from the fixture's state; returns what to compare."""
        ch = self.clickhouse
        same_session = self.fresh_session()
        session = {**same_session, "default_format": "TabSeparatedWithNamesAndTypes"}
        for sql in ["DROP TABLE IF EXISTS t", "DROP TABLE IF EXISTS u", "DROP TABLE IF EXISTS w", *FIXTURE,
                    fixture_rows(), w_rows()]:
            ch.check(sql)
        types, rows = None, []
        for number, (role, sql) in enumerate(statements, 1):
            status, body = ch.query(sql, params=session)
            self.assertEqual(status, 200, f"statement {number} failed: {sql}\n{body.decode(errors='replace')}")
            if role == "query" and body:
                # Names differ where a list became a subquery; types and rows must not.
                lines = body.decode().splitlines()
                types = lines[1]
                rows += lines[2:]
        left = ch.check("SELECT name FROM system.tables WHERE is_temporary", params=same_session)
        tables = [ch.check(dump) for dump in DUMPS]
        return {"types": types, "rows": sorted(rows), "tables": tables, "temporary tables left": left}

    def test_same_rows_as_the_original(self):
        for name, sql, applied in CASES:
            with self.subTest(name):
                options = {"max_insert_sql_bytes": 60} if "by bytes" in name else {}
                answer = self.rewrite(sql, **options)
                self.assertEqual(len(answer["applied"]), applied, answer)
                self.assertEqual(answer["skipped"], [], answer)
                original = self.run_script([("query", sql)])
                rewritten = self.run_script([(s["role"], s["sql"]) for s in answer["statements"]])
                self.assertEqual(rewritten, original, "\n".join(s["sql"] for s in answer["statements"]))
                self.assertEqual(rewritten["temporary tables left"], "")

    def test_lists_left_as_written_run_as_written(self):
        cases = [
            ("SELECT id FROM t WHERE toInt64(i) IN (1, 2, 3, 5, 7)", "left side is not a plain column"),
            ("SELECT id FROM t WHERE i IN (1.0, 2, 3, 5, 7.5)", "a point or an exponent"),
            ("SELECT a.id FROM t AS a, u WHERE a.id IN (1, 2, 3, 5, 7)", "does not read exactly one table"),
        ]
        for sql, reason in cases:
            with self.subTest(sql):
                answer = self.rewrite(sql)
                self.assertEqual(answer["applied"], [])
                [skipped] = answer["skipped"]
                self.assertIn(reason, skipped["reason"])
                self.assertEqual([s["sql"] for s in answer["statements"]], [sql])

    def check_rule(self, rule, sql, applied, reason):
        answer = self.rewrite(sql, rules=[rule])
        statements = [(s["role"], s["sql"]) for s in answer["statements"]]
        if applied is not None:
            self.assertEqual(len(answer["applied"]), applied, answer)
        if reason:
            self.assertTrue(any(reason in s["reason"] for s in answer["skipped"]), answer)
        original = self.run_script([("query", sql)])
        rewritten = self.run_script(statements)
        self.assertEqual(rewritten, original, "\n".join(s for _, s in statements))
        return answer

    def test_dense_integer_compression(self):
        rule = "dense_integer_in_list_compression"
        # On ClickHouse ranges must stand for 4,000 items each before they pay.
        run = ", ".join(str(n) for n in range(0, 4001))
        cases = [
            ("under the threshold", "SELECT id FROM w WHERE id IN (1, 2, 3, 4)", 0, None),
            ("at the threshold, too short to pay", "SELECT id FROM w WHERE id IN (1, 2, 3, 4, 5)", 0, "no run"),
            ("UInt64, bounds below its range", f"SELECT id FROM w WHERE id IN (-5, -4, -3, -2, -1, {run}, 30)", 1,
             None),
            ("UInt64 NOT IN keeps the top values", f"SELECT id FROM w WHERE id NOT IN ({run})", 1, None),
            ("Int8, bounds beyond its range", "SELECT id, i FROM w WHERE i IN (" +
             ", ".join(str(n) for n in range(100, 4200)) + ", -128)", 1, None),
            ("Int8 NOT IN, negative run", "SELECT id, i FROM w WHERE i NOT IN (" +
             ", ".join(str(n) for n in range(-4200, -90)) + ")", 1, None),
            ("Float64 between the integers", f"SELECT id, f FROM w WHERE f IN ({run})", 1, None),
            ("Float64 NOT IN", f"SELECT id, f FROM w WHERE f NOT IN ({run})", 1, None),
            ("Decimal between the integers", f"SELECT id, dec FROM w WHERE dec IN ({run})", 1, None),
            ("Nullable NOT IN", f"SELECT id, ni FROM w WHERE ni NOT IN ({run})", 1, None),
            ("Nullable in the select list", f"SELECT id, ni IN ({run}) FROM w", 1, None),
            ("NULL item", "SELECT id FROM w WHERE ni NOT IN (1, 2, 3, NULL, 5)", 0, "holds NULL"),
            ("strings", "SELECT id FROM t WHERE s IN ('1', '2', '3', '4', '5')", 0, "only lists of integers"),
            ("an expression on the left", f"SELECT id FROM w WHERE toInt64(i) IN ({run})", 0, "not a plain column"),
        ]
        for name, sql, applied, reason in cases:
            with self.subTest(name):
                self.check_rule(rule, sql, applied, reason)

    def test_generated_compression(self):
        """Lists from a fixed seed: runs, strays and NULLs against each column of w."""
        generator = random.Random(20240611)
        rewritten = refused = 0
        for number in range(40):
            size = generator.choice([THRESHOLD - 1, THRESHOLD, 20, 40, 80, 4100, 8300])
            # Long lists have few gaps, so that some make ranges of the 4,000 items each that pay.
            gaps = 0.1 if size < 1000 else 0.0003
            items, value = [], generator.randrange(-140, 60)
            while len(items) < size:
                if generator.random() < 0.03 * gaps * 10:
                    items.append("NULL")
                elif generator.random() < gaps:
                    value += generator.randrange(2, 9)
                    items.append(str(value))
                else:
                    value += 1
                    items.append(str(value))
            generator.shuffle(items)
            column = generator.choice(["id", "i", "f", "ni", "dec"])
            operator = generator.choice(["IN", "NOT IN"])
            sql = f"SELECT id, {column} FROM w WHERE {column} {operator} ({', '.join(items)})"
            with self.subTest(number=number, sql=sql):
                answer = self.check_rule("dense_integer_in_list_compression", sql, None, None)
                rewritten += bool(answer["applied"])
                refused += bool(answer["skipped"])
        self.assertGreater(rewritten, 0)
        self.assertGreater(refused, 0)

    def test_arrays_refused(self):
        answer = self.check_rule("in_list_to_any_array", "SELECT id FROM w WHERE id IN (1, 2, 3, 4, 5)", 0,
                                 "ClickHouse already builds a hash set")
        self.assertEqual([s["sql"] for s in answer["statements"]], ["SELECT id FROM w WHERE id IN (1, 2, 3, 4, 5)"])

    def test_case_lookups_refused(self):
        """A CASE on an integer column stays as written, for each CASE rule, with its reason."""
        flat = "CASE i WHEN 1 THEN 'a' WHEN 2 THEN 'O''Brien' WHEN 3 THEN '日本' WHEN -1 THEN 'd' WHEN 0 THEN 'e' END"
        nested = ("CASE i WHEN 1 THEN CASE id WHEN 1 THEN 10 WHEN 2 THEN 20 END "
                  "WHEN 2 THEN CASE id WHEN 3 THEN 30 WHEN 4 THEN 35 ELSE 31 END WHEN 3 THEN 40 ELSE 0 END")
        for rule, sql in [("case_to_temp_table", f"SELECT id, {flat} FROM t"),
                          ("nested_case_to_temp_table", f"SELECT id, {nested} FROM t")]:
            with self.subTest(rule):
                answer = self.check_rule(rule, sql, 0, "ClickHouse 18.16 runs no correlated subquery")
                self.assertEqual([s["sql"] for s in answer["statements"]], [sql])
                self.assertEqual([s["rule"] for s in answer["skipped"]], [rule])


class OnClickHouse18(ClickHouseDialect, unittest.TestCase):
    """Debian's ClickHouse 18.16, a throw-away server; each script in a session of its own."""

    @staticmethod
    def start_engine():
        clickhouse = ClickHouse()
        clickhouse.start()
        return clickhouse

    def fresh_session(self):
        return {"session_id": uuid.uuid4().hex}


class OnChDB(ClickHouseDialect, unittest.TestCase):
    """A current ClickHouse in this process; each script on a new connection to an empty directory."""

    @staticmethod
    def start_engine():
        chdb = ChDB()
        chdb.start()
        return chdb

    def fresh_session(self):
        self.clickhouse.reset()
        return {}


if __name__ == "__main__":
    unittest.main()
