"""The throw-away ClickHouse fixture: the users tests rely on, and no server or directory left
behind, whether the test ends normally or is killed."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest

from clickhouse import LIMITED_DATABASE, LIMITED_USER, PASSWORD_USER, READONLY_USER, ClickHouse

HERE = os.path.dirname(os.path.abspath(__file__))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Fixture(unittest.TestCase):
    def test_users_and_cleanup(self):
        with ClickHouse() as ch:
            self.assertTrue(ch.url.startswith("http://127.0.0.1:"))
            ch.check(f"CREATE DATABASE {LIMITED_DATABASE}")
            ch.check("CREATE DATABASE other")
            ch.check(f"CREATE TABLE {LIMITED_DATABASE}.t (n UInt8) ENGINE = Memory")
            ch.check("CREATE TABLE other.t (n UInt8) ENGINE = Memory")
            cases = [
                # (what, query arguments, status, start of the answer)
                ("default", dict(), 200, b"1\n"),
                ("password", dict(user=PASSWORD_USER, password=ch.password), 200, b"1\n"),
                ("wrong password", dict(user=PASSWORD_USER, password="x" + ch.password), 401, b"Code: 193"),
                ("unknown user", dict(user="nobody"), 401, b"Code: 192"),
                ("readonly reads", dict(user=READONLY_USER), 200, b"1\n"),
                ("readonly cannot raise a limit", dict(user=READONLY_USER, params={"max_query_size": "1000000"}),
                 500, b"Code: 164"),
                ("limited reads its database", dict(user=LIMITED_USER, params={"database": LIMITED_DATABASE}),
                 200, b"1\n"),
            ]
            for what, arguments, status, answer in cases:
                with self.subTest(what):
                    got_status, got = ch.query("SELECT 1", **arguments)
                    self.assertEqual(got_status, status, got)
                    self.assertTrue(got.startswith(answer), got)
            for table, allowed in ((f"{LIMITED_DATABASE}.t", True), ("other.t", False)):
                with self.subTest("limited describes", table=table):
                    got_status, got = ch.query(f"DESCRIBE TABLE {table}", user=LIMITED_USER)
                    self.assertEqual(got_status == 200, allowed, got)
            process, directory = ch.process, ch.directory
        self.assertFalse(alive(process.pid))
        self.assertFalse(os.path.exists(directory))

    def test_a_killed_test_leaves_nothing_behind(self):
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent("""
                import sys, time
                from clickhouse import ClickHouse
                ch = ClickHouse()
                ch.start()
                print(ch.process.pid, ch.directory, flush=True)
                time.sleep(600)
            """)],
            cwd=HERE, stdout=subprocess.PIPE, text=True)
        try:
            pid, directory = child.stdout.readline().split()
            self.assertTrue(alive(int(pid)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            child.stdout.close()
        deadline = time.monotonic() + 30
        while (alive(int(pid)) or os.path.exists(directory)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(alive(int(pid)), "the server outlived the killed test")
        self.assertFalse(os.path.exists(directory), "the server's directory outlived the killed test")


if __name__ == "__main__":
    unittest.main()
