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
    def test_a_body_is_held_with_its_sql_and_at_most_one_copy_more(self):
        sql = "SELECT a, b FROM t WHERE s = 'line\\n' AND x = 1;\n" * (16 * MIB // 50)
        # An unknown dialect is refused once the whole body is read, before any rewriting.
        body = json.dumps({"sql": sql, "dialect": "none", "rules": ["in_list_to_temp_table"]}).encode()
        server = Server(extra_args=["--max-body-bytes", str(64 * MIB)])
        try:
            pid = server.process.pid
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            before = status_field(pid, "VmRSS")
            status, _, answer = server.raw("POST", "/v1/rewrite", body, {"x-workspace": "w"})
            self.assertEqual(status, 400, answer)
            self.assertIn("dialect", json.loads(answer)["error"])
            peak = status_field(pid, "VmHWM") - before
        finally:
            server.stop()
        # The body itself, the SQL read out of it and a padded copy of the body (the transport
        # leaves no room past it): three bodies. Parsing it as a tree besides, as it once was
        # for the rules, took four.
        self.assertLess(peak, 3.5 * len(body), f"peak {peak / MIB:.1f} MiB for a {len(body) / MIB:.1f} MiB body")


if __name__ == "__main__":
    unittest.main()
