"""quillet rewrite against a scripted service: what is sent, what is printed."""

import json
import os

from fake_service import Answer, FakeService
from harness import TempConfigCase

DEFAULT_BODY_TAIL = (
    '"min_in_list_items":1000,"insert_chunk_size":1000,"enable_in_list_to_temp_table":true,'
    '"max_insert_sql_bytes":0,"enable_insert_values_split":true,"enable_case_to_temp_table":false,'
    '"enable_nested_case_to_temp_table":false'
)
NO_SQL = 'Custom { kind: Other, error: "no SQL provided; use --file or pipe SQL on stdin" }'


class RewriteRequest(TempConfigCase):
    def rewrite(self, service, *args, stdin=b"SELECT 1", env=None, answer=None):
        service.queue(answer or Answer(200, b"{}"))
        return self.quillet("rewrite", "--server-url", service.url, *args, stdin=stdin, env=env)

    def test_default_request(self):
        with FakeService() as service:
            result = self.rewrite(service)
        self.assertEqual(result.status, 0, result)
        [request] = service.received
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.target, "/v1/rewrite?format=json")
        self.assertEqual(request.header("x-workspace"), "default")
        self.assertIsNone(request.header("x-api-key"))
        self.assertEqual(request.header("content-type"), "application/json")
        self.assertEqual(request.body.decode(), '{"sql":"SELECT 1",' + DEFAULT_BODY_TAIL + "}")

    def test_options_become_body_members(self):
        cases = [
            (["--dialect", "PostgreSQL"], '"dialect":"postgres"'),
            (["--dialect", "clickhouse"], '"dialect":"click_house"'),
            (["--rule", "case_to_temp_table", "--rule", "case_to_temp_table"],
             '"rules":["case_to_temp_table","case_to_temp_table"]'),
            (["--disable-in-list-rewrite", "--disable-insert-split"],
             '"enable_in_list_to_temp_table":false'),
            (["--disable-in-list-rewrite", "--disable-insert-split"], '"enable_insert_values_split":false'),
            (["--disable-case-rewrite"], '"enable_case_to_temp_table":false'),
            (["--disable-nested-case-rewrite"], '"enable_nested_case_to_temp_table":false'),
            (["--enable-case-rewrite"], '"enable_case_to_temp_table":true'),
            (["--temp-table-insert-chunk-size", "500"], '"insert_chunk_size":500'),
            (["--max-insert-rows-per-statement", "7"], '"insert_chunk_size":7'),
            (["--min-in-list-items", "+5", "--max-insert-sql-bytes", "99"],
             '"min_in_list_items":5,"insert_chunk_size":1000,"enable_in_list_to_temp_table":true,"max_insert_sql_bytes":99'),
        ]
        for args, member in cases:
            with self.subTest(args=args), FakeService() as service:
                result = self.rewrite(service, *args)
                self.assertEqual(result.status, 0, result)
                self.assertIn(member, service.received[0].body.decode())
        with FakeService() as service:
            self.rewrite(service)
            body = service.received[0].body.decode()
            self.assertNotIn('"dialect"', body)
            self.assertNotIn('"rules"', body)

    def test_sql_is_sent_exactly_as_read(self):
        sql_file = os.path.join(self.dir, "q.sql")
        with open(sql_file, "wb") as f:
            f.write(b"")
        large = "SELECT '" + "x\u00e9" * 150000 + "';\n"  # larger than any one read
        large_file = os.path.join(self.dir, "large.sql")
        with open(large_file, "w") as f:
            f.write(large)
        cases = [
            ([], large.encode(), large),
            (["--file", large_file], b"", large),
            ([], "  SELECT 1\n".encode(), "  SELECT 1\n"),
            ([], "SELECT 'caf\u00e9 \"x\" \\\\'\t\u0001".encode(), "SELECT 'caf\u00e9 \"x\" \\\\'\t\u0001"),
            (["--file", sql_file], b"SELECT 'from stdin'", ""),  # standard input is never read
        ]
        for args, stdin, sql in cases:
            with self.subTest(stdin=stdin), FakeService() as service:
                result = self.rewrite(service, *args, stdin=stdin)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(json.loads(service.received[0].body)["sql"], sql)

    def test_blank_input_is_refused_before_anything_else(self):
        for stdin in (b"", b"  \n\n \t", " \u3000\u00a0".encode()):
            with self.subTest(stdin=stdin):
                result = self.quillet("rewrite", "--server-url", "not a url", stdin=stdin)
                self.assertReport(result, NO_SQL)

    def test_unreadable_input(self):
        missing = os.path.join(self.dir, "missing.sql")
        self.assertReport(self.quillet("rewrite", "--file", missing),
                          'Os { code: 2, kind: NotFound, message: "No such file or directory" }')
        latin1 = os.path.join(self.dir, "latin1.sql")
        with open(latin1, "wb") as f:
            f.write(b"SELECT '\xe9'")
        invalid = 'Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }'
        self.assertReport(self.quillet("rewrite", "--file", latin1), invalid)
        self.assertReport(self.quillet("rewrite", stdin=b"SELECT '\xe9'"), invalid)

    def test_exactly_one_service_header(self):
        self.write_config(b'{"api_key": "saved-key"}')
        cases = [
            (["--api-key", "opt-key", "--workspace", "team"], {}, ("x-api-key", "opt-key")),
            ([], {"QUILLET_API_KEY": "env-key"}, ("x-api-key", "env-key")),
            ([], {}, ("x-api-key", "saved-key")),
        ]
        for args, variables, (name, value) in cases:
            with self.subTest(args=args, env=variables), FakeService() as service:
                result = self.rewrite(service, *args, env=dict(self.env, **variables))
                self.assertEqual(result.status, 0, result)
                request = service.received[0]
                self.assertEqual(request.header(name), value)
                self.assertIsNone(request.header("x-workspace"))
        os.remove(self.config_path)
        with FakeService() as service:
            self.rewrite(service, "--workspace", "team")
            self.assertEqual(service.received[0].header("x-workspace"), "team")
            self.assertIsNone(service.received[0].header("x-api-key"))


class RewriteOutput(TempConfigCase):
    def rewrite(self, answer, *args):
        with FakeService() as service:
            service.queue(answer)
            result = self.quillet("rewrite", "--server-url", service.url, *args, stdin=b"SELECT 1")
            self.last_target = service.received[0].target if service.received else None
            return result

    def test_sql_script_is_printed_with_one_more_line_feed(self):
        cases = [(b"SELECT 1;\n", b"SELECT 1;\n\n"), (b"", b"\n"), (b"SELECT 1;", b"SELECT 1;\n"),
                 ("SELECT '\u00e9';".encode(), "SELECT '\u00e9';\n".encode())]
        for body, printed in cases:
            with self.subTest(body=body):
                result = self.rewrite(Answer(200, body, [("Content-Type", "text/plain; charset=utf-8")]),
                                      "--format", "sql-script")
                self.assertEqual((result.status, result.stdout, result.stderr), (0, printed, b""), result)
                self.assertEqual(self.last_target, "/v1/rewrite?format=sql_script")

    def test_sql_script_follows_the_answers_charset(self):
        result = self.rewrite(Answer(200, b"SELECT '\x80';", [("Content-Type", "text/plain; charset=iso-8859-1")]),
                              "--format", "sql_script")
        self.assertEqual(result.stdout, "SELECT '\u20ac';\n".encode())

    def test_json_answer_is_pretty_printed_with_sorted_keys(self):
        result = self.rewrite(Answer(200, b'{"b":1,"a":[true,null]}'))
        self.assertEqual(result.stdout, b'{\n  "a": [\n    true,\n    null\n  ],\n  "b": 1\n}\n')
        self.assertEqual(result.status, 0)
        result = self.rewrite(Answer(200, b'{"k":1,"k":"last"}'))
        self.assertEqual(result.stdout, b'{\n  "k": "last"\n}\n')

    def test_json_answer_that_is_not_json_is_a_decode_error(self):
        result = self.rewrite(Answer(200, b"SELECT 1;"))
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertTrue(result.stderr.startswith(b"Error: Http { kind: Decode"), result)
        self.assertIn(b"expected value at line 1 column 1", result.stderr)

    def test_large_json_answer(self):
        # Over a megabyte, with escapes and objects out of order: checked whole, then printed in pieces.
        items = [{"z": i, "a": "\u00e9\n\"" * (i % 50), "m": [True, None, {"y": {}, "b": []}]} for i in range(30000)]
        body = json.dumps({"statements": items, "bytes_in": 1}, ensure_ascii=False).encode()
        self.assertGreater(len(body), 1 << 20)
        expected = json.dumps(json.loads(body), indent=2, sort_keys=True, ensure_ascii=False).encode() + b"\n"
        result = self.rewrite(Answer(200, body))
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(result.stdout, expected)

        # A fault near the end still writes nothing; a large error answer is reported as usual.
        result = self.rewrite(Answer(200, body[:-1] + b","))
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertIn(b"Decode", result.stderr)
        result = self.rewrite(Answer(500, body))
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertIn(b"rewrite request failed (500 Internal Server Error)", result.stderr)

        # The connection closes before the body is all in.
        result = self.rewrite(Answer(200, body, cut_after=len(body) // 2))
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertTrue(result.stderr.startswith(b"Error: Http { kind: Receive"), result)

    def test_error_answer_is_reported_on_one_line(self):
        result = self.rewrite(Answer(400, b'{"error":"parse error"}'))
        self.assertReport(result, 'Custom { kind: Other, error: "rewrite request failed (400 Bad Request): '
                                  '{\\"error\\":\\"parse error\\"}" }')
        result = self.rewrite(Answer(422, b'bad\n"line"'))
        self.assertReport(result, 'Custom { kind: Other, error: "rewrite request failed '
                                  '(422 Unprocessable Entity): bad\\n\\"line\\"" }')


if __name__ == "__main__":
    import unittest
    unittest.main()
