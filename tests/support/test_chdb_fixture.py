"""The in-process chDB fixture: the ClickHouse class's answers, a reset that leaves nothing of the
state before, a library that does not load reported with its reason, and no directory left behind
when the test ends or is killed."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from chdb import ChDB, ChDBError

HERE = os.path.dirname(os.path.abspath(__file__))


class Fixture(unittest.TestCase):
    def test_answers_reset_and_cleanup(self):
        with ChDB() as ch:
            self.assertTrue(ch.version.startswith("26."), ch.version)
            ch.check("CREATE TABLE t (n UInt8) ENGINE = MergeTree ORDER BY n")
            ch.check("INSERT INTO t VALUES (2), (1)")
            ch.check("CREATE TEMPORARY TABLE tmp (n UInt8)")
            cases = [
                # (what, SQL, parameters, status, answer or its start)
                ("rows as TabSeparated", "SELECT n FROM t ORDER BY n", None, 200, b"1\n2\n"),
                ("another format", "SELECT n FROM t ORDER BY n LIMIT 1",
                 {"default_format": "TabSeparatedWithNamesAndTypes", "session_id": "s"}, 200, b"n\nUInt8\n1\n"),
                ("the session's temporary table", "SELECT name FROM system.tables WHERE is_temporary", None, 200,
                 b"tmp\n"),
                ("nothing to answer", "INSERT INTO t VALUES (3)", None, 200, b""),
                ("an error comes back", "SELECT * FROM absent", None, 500, b"Code: 60."),
            ]
            for what, sql, params, status, answer in cases:
                with self.subTest(what):
                    got_status, got = ch.query(sql, params=params)
                    self.assertEqual(got_status, status, got)
                    self.assertTrue(got.startswith(answer), got)
            with self.assertRaisesRegex(ChDBError, "absent"):
                ch.check("SELECT * FROM absent")
            with self.assertRaisesRegex(ChDBError, "one engine per process"):
                ChDB().start()
            ch.reset()
            self.assertEqual(ch.check("SELECT name FROM system.tables WHERE database = currentDatabase() "
                                      "OR is_temporary"), "")
            directory = ch.directory
            self.assertTrue(os.path.isdir(directory))
        self.assertFalse(os.path.exists(directory))

    def test_a_library_that_does_not_load_is_reported(self):
        with tempfile.TemporaryDirectory() as directory:
            not_a_library = os.path.join(directory, "libchdb.so")
            with open(not_a_library, "w") as f:
                f.write("not an ELF file\n")
            cases = [
                ("missing", os.path.join(directory, "absent.so"), "does not exist"),
                ("not a library", not_a_library, "cannot load"),
            ]
            for what, path, reason in cases:
                with self.subTest(what):
                    with self.assertRaisesRegex(ChDBError, reason):
                        ChDB(library=path).start()

    def test_a_killed_test_leaves_nothing_behind(self):
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent("""
                import time
                from chdb import ChDB
                ch = ChDB()
                ch.start()
                ch.check("CREATE TABLE t (n UInt8) ENGINE = MergeTree ORDER BY n")
                print(ch.directory, flush=True)
                time.sleep(600)
            """)],
            cwd=HERE, stdout=subprocess.PIPE, text=True)
        try:
            directory = child.stdout.readline().strip()
            self.assertTrue(os.path.isdir(directory), directory)
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        deadline = time.monotonic() + 30
        while os.path.exists(directory) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(os.path.exists(directory), "the engine's directory outlived the killed test")


if __name__ == "__main__":
    unittest.main()
