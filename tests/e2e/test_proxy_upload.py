"""Uploads through the ClickHouse proxy as a client that writes each row as its own chunk sends them
(as `@apla/clickhouse` does): the pieces are gathered before they go upstream, and the table holds
exactly what the same chunks sent straight to ClickHouse leave there, with the gathering's bounds at
their defaults and at small values, and with a held-bytes budget too small to gather much."""

import http.client
import os
import socket
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import ClickHouse  # noqa: E402
from server_process import Server  # noqa: E402

ROWS = 100_000


def row(n):
    # Varied lengths and bytes that need escaping, so that a piece cut or sent twice shows.
    return f"{n}\tquillet row {n} {'x' * (n % 37)}\\t\\\\\n".encode()


def chunked_upload(port, path, rows, headers=()):
    """POSTs `rows` with each row its own chunk, sent on its own as a client writing row by row
    does; the answer's status and body."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in headers)
        sock.sendall(head.encode() + b"\r\n")
        for data in rows:
            sock.sendall(b"%x\r\n%s\r\n" % (len(data), data))
        sock.sendall(b"0\r\n\r\n")
        response = http.client.HTTPResponse(sock)
        response.begin()
        return response.status, response.read()


class ChunkedUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clickhouse = ClickHouse()
        cls.clickhouse.__enter__()
        cls.addClassCleanup(cls.clickhouse.__exit__, None, None, None)
        cls.check("CREATE TABLE direct (n UInt64, s String) ENGINE = MergeTree ORDER BY n")
        cls.rows = [row(n) for n in range(ROWS)]
        status, body = chunked_upload(cls.clickhouse_port(), cls.insert_path("/", "direct"), cls.rows)
        assert status == 200, body
        cls.expected = cls.table("direct")
        assert cls.expected.count(b"\n") == ROWS

    @classmethod
    def check(cls, sql):
        status, body = cls.clickhouse.query(sql)
        assert status == 200, body
        return body

    @classmethod
    def clickhouse_port(cls):
        return urllib.parse.urlsplit(cls.clickhouse.url).port

    @staticmethod
    def insert_path(base, table):
        return base + "?" + urllib.parse.urlencode({"query": f"INSERT INTO {table} FORMAT TabSeparated"})

    @classmethod
    def table(cls, name):
        return cls.check(f"SELECT n, s FROM {name} ORDER BY n FORMAT TabSeparated")

    def test_one_row_chunks_fill_the_table_as_they_do_directly(self):
        cases = [
            ("defaults", ()),
            ("a byte bound of one: each piece as it comes", ("--upload-gather-bytes", "1")),
            ("a small byte bound", ("--upload-gather-bytes", "100")),
            ("no wait", ("--upload-gather-ms", "0")),
            # Room for a destination's body and little more: most gathering stops at the budget.
            ("a held-bytes budget too small to gather", ("--max-workspace-held-body-bytes", "600")),
        ]
        for number, (what, args) in enumerate(cases):
            with self.subTest(what):
                table = f"proxied_{number}"
                self.check(f"CREATE TABLE {table} (n UInt64, s String) ENGINE = MergeTree ORDER BY n")
                server = Server(extra_args=args)
                try:
                    key = server.bootstrap(f"upload-{number}")
                    # Rewriting on: the proxy reads a query's SQL whole, which takes from the budget.
                    destination = server.add_destination(key, self.clickhouse.url, min_in_list_items=10)
                    path = f"/v1/proxy/clickhouse/{destination['id']}/"
                    status, body = chunked_upload(server.port, self.insert_path(path, table), self.rows,
                                                  [("X-API-Key", key)])
                    self.assertEqual((status, body), (200, b""))
                    self.assertEqual(self.table(table), self.expected)
                    # What was gathered was let go of the budget: a query read whole still fits.
                    sql = "SELECT count() FROM " + table + " WHERE n IN (" + ", ".join(map(str, range(0, 500, 5))) + ")"
                    status, _, answer = server.raw("POST", path, sql.encode(), {"X-API-Key": key})
                    self.assertEqual((status, answer), (200, b"100\n"))
                finally:
                    status, log = server.stop()
                    self.assertEqual(status, 0, log)


if __name__ == "__main__":
    unittest.main()
