"""quillet-server bounds a rewrite's answer: past --max-answer-bytes, or 8x the SQL sent where
that is more, it answers 422 instead of building the rewritten SQL."""

import json
import unittest

from server_process import Server

WORKSPACE = {"x-workspace": "w", "content-type": "application/json"}


def in_list(items):
    """A literal list whose temporary table fills, one row per INSERT, are ~20x its size."""
    return "SELECT 1 FROM t WHERE x IN (" + ",".join(["1"] * items) + ")"


def amplifying_insert(column_bytes, rows):
    """An INSERT with a long column list and one-value rows, each chunk of which repeats the head."""
    return "INSERT INTO t (" + "c" * column_bytes + ") VALUES " + ", ".join(["(1)"] * rows)


class AnswerLimit(unittest.TestCase):
    LIMIT = 1000

    @classmethod
    def setUpClass(cls):
        cls.server = Server(extra_args=["--max-answer-bytes", str(cls.LIMIT)])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def rewrite(self, sql):
        body = json.dumps({"sql": sql, "min_in_list_items": 1, "insert_chunk_size": 1}).encode()
        status, _, answer = self.server.raw("POST", "/v1/rewrite", body, WORKSPACE)
        return status, json.loads(answer)

    def test_answers_up_to_the_limit(self):
        # 21 items rewrite to at most LIMIT bytes, 22 to more; either SQL is under LIMIT / 8.
        status, answer = self.rewrite(in_list(21))
        self.assertEqual(status, 200, answer)
        self.assertLessEqual(answer["bytes_out"], self.LIMIT)
        self.assertGreater(answer["bytes_out"] + 45, self.LIMIT)

        status, answer = self.rewrite(in_list(22))
        self.assertEqual(status, 422, answer)
        self.assertEqual(answer, {"error": f"rewritten SQL would exceed {self.LIMIT} bytes"})

    def test_limit_grows_with_the_sql(self):
        cases = [
            # (column bytes, rows): the answer would be rows x (29 + column bytes)
            (10, 40),     # 1560 bytes from 232: past the configured limit, within 8x the SQL
            (1000, 400),  # 411,600 bytes from 3022: past both
        ]
        for column_bytes, rows in cases:
            with self.subTest(column_bytes=column_bytes, rows=rows):
                sql = amplifying_insert(column_bytes, rows)
                status, answer = self.rewrite(sql)
                limit = max(self.LIMIT, 8 * len(sql))
                if rows * (29 + column_bytes) <= limit:
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(len(answer["statements"]), rows)
                else:
                    self.assertEqual(status, 422, answer)
                    self.assertEqual(answer, {"error": f"rewritten SQL would exceed {limit} bytes"})
        status, _, _ = self.server.raw("GET", "/healthz")
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
