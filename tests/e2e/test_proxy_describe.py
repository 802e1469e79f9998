"""How the ClickHouse proxy learns column types from an upstream that is slow, stalls or answers
too much: DESCRIBE waits on the upstream without holding a worker thread, within its own deadline
and a per-destination limit, its answer read only up to a bound; whatever is not learned leaves
the query as written and is not remembered. Also: the proxy's external table names keep clear of
the client's own URL parameters."""

import json
import socket
import threading
import time
import unittest
import urllib.parse

from server_process import Server

MIN_ITEMS = 3
LIST_QUERY = b"SELECT * FROM t WHERE a IN (1, 2, 3)"
REWRITES_HEADER = "x-quillet-rewrites"


class Upstream:
    """A scripted ClickHouse: a DESCRIBE is stalled (never answered) or answered with `describe`
    (bytes); anything else gets 200 "ok". Records each request's target and body."""

    def __init__(self, describe=None):
        self.describe = describe
        self.received = []
        self.describes = 0
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.sockets = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.sockets.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        reader = connection.makefile("rb")
        try:
            while True:
                line = reader.readline()
                if not line:
                    return
                target = line.split()[1].decode()
                length = 0
                while (header := reader.readline()) not in (b"\r\n", b""):
                    name, _, value = header.decode().partition(":")
                    if name.lower() == "content-length":
                        length = int(value)
                body = reader.read(length)
                with self.lock:
                    if body.startswith(b"DESCRIBE"):
                        self.describes += 1
                    else:
                        self.received.append((target, body))
                    self.changed.notify_all()
                if body.startswith(b"DESCRIBE"):
                    if self.describe is None:
                        reader.read()  # never answers; returns when the connection closes
                        return
                    answer = self.describe
                else:
                    answer = b"ok\n"
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(answer) + answer)
        except OSError:
            return
        finally:
            reader.close()

    def wait_for(self, condition):
        with self.lock:
            return self.changed.wait_for(lambda: condition(self), timeout=60)

    def close(self):
        self.listener.close()
        with self.lock:
            for connection in self.sockets:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                connection.close()


class DescribeCase(unittest.TestCase):
    ARGS = ()

    def setUp(self):
        self.server = Server(extra_args=("--max-small-body-bytes", "65536", *self.ARGS))
        self.upstreams = []
        self.keys = {}

    def tearDown(self):
        for upstream in self.upstreams:
            upstream.close()
        status, log = self.server.stop()
        self.assertEqual(status, 0, log)

    def key(self, workspace):
        if workspace not in self.keys:
            body = json.dumps({"workspace_slug": workspace}).encode()
            status, _, answer = self.server.raw("POST", "/v1/auth/bootstrap", body)
            self.assertEqual(status, 201, answer)
            self.keys[workspace] = json.loads(answer)["api_key"]
        return self.keys[workspace]

    def destination(self, describe=None, workspace="w"):
        upstream = Upstream(describe)
        self.upstreams.append(upstream)
        body = json.dumps({"name": "u", "upstream_base_url": upstream.url, "min_in_list_items": MIN_ITEMS}).encode()
        status, _, answer = self.server.raw("POST", "/v1/clickhouse/destinations", body,
                                            {"x-api-key": self.key(workspace)})
        self.assertEqual(status, 201, answer)
        return upstream, json.loads(answer)["id"]

    def proxy(self, dst, body=LIST_QUERY, query="", workspace="w"):
        """(status, X-Quillet-Rewrites, body)"""
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        try:
            connection.request("POST", f"/v1/proxy/clickhouse/{dst}/{query}", body=body,
                               headers={"x-api-key": self.key(workspace)})
            response = connection.getresponse()
            return response.status, response.getheader(REWRITES_HEADER), response.read()
        finally:
            connection.close()

    def in_background(self, events, name, *args):
        results = {}

        def run():
            try:
                results["answer"] = self.proxy(*args)
            except OSError as error:
                results["answer"] = error
            events.append(name)
        thread = threading.Thread(target=run)
        thread.start()
        return thread, results


class StalledDescribes(DescribeCase):
    ARGS = ("--workers", "1", "--describe-timeout", "600", "--max-describes-per-destination", "2")

    def test_other_work_is_not_queued_behind_them(self):
        upstream, dst = self.destination()
        events = []
        stalled = [self.in_background(events, "proxied", dst) for _ in range(2)]
        # Both DESCRIBEs wait on the upstream at once, with one worker thread.
        self.assertTrue(upstream.wait_for(lambda u: u.describes == 2))
        # Another workspace's rewrite and destination write, and one more proxied request of this
        # destination (past its share of DESCRIBEs: it goes as written at once), all answer first.
        rewrite = json.dumps({"sql": "SELECT 1 FROM t WHERE x IN (1, 2, 3)", "min_in_list_items": 2}).encode()
        status, _, answer = self.server.raw("POST", "/v1/rewrite", rewrite,
                                            {"x-workspace": "other", "content-type": "application/json"})
        self.assertEqual(status, 200, answer)
        events.append("rewrite")
        self.destination(workspace="other")
        events.append("destination added")
        status, rewrites, body = self.proxy(dst)
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertIn("too many DESCRIBEs in flight", rewrites)
        events.append("past the share")
        self.assertEqual(upstream.received[-1][1], LIST_QUERY)
        # The stalled ones end when the upstream goes away: their DESCRIBE fails, and they go as
        # written (to an upstream that may or may not still answer them).
        upstream.close()
        for thread, _ in stalled:
            thread.join()
        self.assertEqual(events, ["rewrite", "destination added", "past the share", "proxied", "proxied"])
        for _, results in stalled:
            self.assertIsInstance(results["answer"], tuple)


class DescribeDeadline(DescribeCase):
    ARGS = ("--describe-timeout", "1")

    def test_past_it_the_query_goes_as_written_and_nothing_is_remembered(self):
        upstream, dst = self.destination()
        for asked in (1, 2):
            status, rewrites, body = self.proxy(dst)
            self.assertEqual((status, body), (200, b"ok\n"))
            self.assertEqual(rewrites, "in_list_to_temp_table=0 (column types not learned: no answer within 1 second)")
            self.assertEqual(upstream.received[-1][1], LIST_QUERY)
            self.assertEqual(upstream.describes, asked)


class DescribeAnswerBound(DescribeCase):
    ARGS = ("--max-describe-bytes", "65536", "--type-cache-bytes", "100000")

    def test_a_long_answer_is_read_no_further(self):
        columns = b"".join(b"c%d\tUInt64\t\t\t\n" % n for n in range(20000)) + b"a\tUInt8\t\t\t\n"
        upstream, dst = self.destination(describe=columns)
        status, rewrites, body = self.proxy(dst)
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(rewrites, "in_list_to_temp_table=0 (column types not learned: the answer exceeds 65536 bytes)")
        self.assertEqual(upstream.received[-1][1], LIST_QUERY)

    def test_answers_within_it_are_learned(self):
        upstream, dst = self.destination(describe=b"a\tUInt8\t\t\t\n")
        for _ in range(2):
            status, rewrites, body = self.proxy(dst)
            self.assertEqual((status, rewrites, body), (200, "in_list_to_temp_table=1", b"ok\n"))
        self.assertEqual(upstream.describes, 1)
        target, sent = upstream.received[-1]
        self.assertIn("quillet_in_1_structure=v%20UInt8", target)
        self.assertTrue(sent.startswith(b"--"), sent)


class ParameterNames(DescribeCase):
    def test_the_proxys_names_keep_clear_of_the_clients(self):
        upstream, dst = self.destination(describe=b"a\tUInt8\t\t\t\n")
        query = "?" + urllib.parse.urlencode({"quillet_in_1_structure": "v String", "quillet_in_2": "x"})
        status, rewrites, _ = self.proxy(dst, query=query)
        self.assertEqual((status, rewrites), (200, "in_list_to_temp_table=1"))
        target, body = upstream.received[-1]
        parameters = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        self.assertEqual(parameters["quillet_in_1_structure"], ["v String"])
        self.assertEqual(parameters["quillet_in_3_structure"], ["v UInt8"])
        self.assertIn(b"(SELECT v FROM quillet_in_3)", body)
        self.assertIn(b'name="quillet_in_3"', body)


if __name__ == "__main__":
    unittest.main()
