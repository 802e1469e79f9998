"""How much memory the server holds to read a rewrite body."""

import json
import os
import unittest

from server_process import Server

MIB = 2**20


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for the server")


# The sanitizers keep freed memory aside to catch its reuse, so the peak would count every buffer
# the request ever had.
@unittest.skipIf("ASAN_OPTIONS" in os.environ, "the sanitizers hold freed memory")
class BodyMemory(unittest.TestCase):
    def peak_of(self, body, expected_status):
        server = Server(extra_args=["--max-body-bytes", str(64 * MIB)])
        try:
            pid = server.process.pid
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            before = status_field(pid, "VmRSS")
            status, _, answer = server.raw("POST", "/v1/rewrite", body, {"x-workspace": "w"})
            self.assertEqual(status, expected_status, answer[:200])
            return status_field(pid, "VmHWM") - before
        finally:
            server.stop()

    def test_peak_memory_as_a_multiple_of_the_body(self):
        short = "SELECT a, b FROM t WHERE x = 1 AND y = 'text';\n"
        longer = "SELECT a, b FROM t WHERE x = 1 AND y = '" + "t" * 440 + "';\n"
        cases = [
            # An unknown dialect is refused once the whole body is read, before any rewriting: the
            # body, read in place, and the SQL read out of it. A padded copy of the body, or a
            # tree of it, would pass the bound.
            ("read and refused", short, {"dialect": "none", "rules": ["in_list_to_temp_table"]}, 400, 2.5),
            # The body is let go once read, the SQL once rewritten, each statement once written
            # into the answer. (Statements of a few dozen bytes cost more than their text: each is
            # a string of its own.)
            ("rewritten", longer, {"dialect": "postgres"}, 200, 4.0),
        ]
        for name, statement, members, status, bound in cases:
            with self.subTest(name):
                sql = statement * (16 * MIB // len(statement))
                body = json.dumps({"sql": sql, **members}).encode()
                peak = self.peak_of(body, status)
                self.assertLess(peak, bound * len(body),
                                f"peak {peak / MIB:.1f} MiB for a {len(body) / MIB:.1f} MiB body")

if __name__ == "__main__":
    unittest.main()
