"""quillet-server while its PostgreSQL store is down and once it is back: requests that need the
store are refused with 503 and Retry-After, /healthz answers, /readyz says the store is
unreachable, and the server recovers without a restart. Store calls wait for a bounded number of
threads; past their queue the answer is 503 too."""

import http.client
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from postgres import Postgres  # noqa: E402
from server_process import Server  # noqa: E402

DESTINATIONS = "/v1/clickhouse/destinations"


def pg_ctl(pg, *args):
    subprocess.run(pg.as_postgres + [os.path.join(pg.bin_dir, "pg_ctl"), "-D", pg.data, "-w", "-s", *args],
                   check=True, capture_output=True, start_new_session=True, timeout=120)


def stop_cluster(pg):
    """Stops the cluster, keeping its files; its sessions are ended, as in a real outage."""
    pg_ctl(pg, "-m", "fast", "stop")


def start_cluster(pg):
    pg_ctl(pg, "-l", pg.log, "-o", f"-k {pg.dir} -c listen_addresses=''", "start")


def call(server, method, path, body=None, key=None):
    """Status, Retry-After and the answer's one line of text."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        headers = {"content-type": "application/json"}
        if key:
            headers["x-api-key"] = key
        connection.request(method, path, body=json.dumps(body).encode() if body is not None else None,
                           headers=headers)
        response = connection.getresponse()
        return response.status, response.getheader("retry-after"), response.read().decode()
    finally:
        connection.close()


def wait_until(condition, what):
    for _ in range(1200):
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("never happened: " + what)


class StoreOutage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres().start()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def serve(self, *args):
        server = Server(extra_args=["--upstream-networks", "127.0.0.0/8", *args])
        self.addCleanup(lambda: server.process.poll() is None and server.stop())
        return server

    def test_requests_that_need_the_store_wait_for_it_and_the_server_recovers(self):
        self.pg.create_database("outage")
        server = self.serve("--store", self.pg.url("outage"))
        used = server.bootstrap("used")
        # Never sent before the outage, so its check has to ask the store.
        unused = server.bootstrap("unused")
        destination = server.add_destination(used, "http://127.0.0.1:9/")
        proxied = urllib.parse.urlsplit(destination["proxy_base_url"]).path + "?query=SELECT+1"
        self.assertEqual(call(server, "GET", DESTINATIONS, key=used)[0], 200)
        self.assertEqual(call(server, "GET", "/readyz")[:2], (200, None))

        stop_cluster(self.pg)
        refused = [
            ("a checked key's destinations", "GET", DESTINATIONS, None, used),
            ("an unchecked key", "GET", DESTINATIONS, None, unused),
            ("a new destination", "POST", DESTINATIONS, {"name": "b", "upstream_base_url": "http://127.0.0.1:9/"},
             used),
            ("a bootstrap", "POST", "/v1/auth/bootstrap", {"workspace_slug": "late"}, None),
            ("a proxied query", "GET", proxied, None, used),
        ]
        for name, method, path, body, key in refused:
            status, retry_after, text = call(server, method, path, body, key)
            self.assertEqual(status, 503, (name, text))
            self.assertTrue(retry_after and retry_after.isdigit(), name)
            self.assertEqual(json.loads(text), {"error": "store unreachable; try again later"}, name)
            self.assertNotIn("\n", text.strip(), name)
        self.assertEqual(call(server, "GET", "/healthz")[0], 200)
        status, _, text = call(server, "GET", "/readyz")
        self.assertEqual((status, json.loads(text)), (503, {"error": "store unreachable"}))

        start_cluster(self.pg)
        wait_until(lambda: call(server, "GET", "/readyz")[0] == 200, "/readyz 200 after the store came back")
        status, _, text = call(server, "GET", DESTINATIONS, key=used)
        self.assertEqual(status, 200, text)
        self.assertEqual([d["name"] for d in json.loads(text)["destinations"]], ["ch"])
        self.assertEqual(call(server, "GET", DESTINATIONS, key=unused)[0], 200)
        self.assertEqual(call(server, "POST", "/v1/auth/bootstrap", {"workspace_slug": "late"})[0], 201)
        # Past the store: the upstream on port 9 is what fails now.
        self.assertEqual(call(server, "GET", proxied, key=used)[0], 502)

    def test_store_calls_past_the_queue_are_refused(self):
        self.pg.create_database("queue")
        server = self.serve("--store", self.pg.url("queue"), "--store-pool-size", "1", "--max-store-queue", "1")
        cached = server.bootstrap("cached")
        self.assertEqual(call(server, "GET", DESTINATIONS, key=cached)[0], 200)
        fresh = server.bootstrap("fresh")

        # The one store thread waits on a lock held here, in its list of destinations.
        psql = subprocess.Popen(self.pg.as_postgres + [os.path.join(self.pg.bin_dir, "psql"), "-X", "-q", "-A", "-t",
                                                        "-h", self.pg.dir, "-U", "postgres", "-d", "queue"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        def end_psql():
            psql.kill()
            psql.wait()
            psql.stdout.close()
        self.addCleanup(end_psql)
        psql.stdin.write("BEGIN;\nLOCK TABLE destinations IN ACCESS EXCLUSIVE MODE;\nSELECT 'locked';\n")
        psql.stdin.flush()
        self.assertEqual(psql.stdout.readline().strip(), "locked")
        answers = {}

        def send(name, key):
            thread = threading.Thread(target=lambda: answers.update({name: call(server, "GET", DESTINATIONS, key=key)}))
            thread.start()
            return thread

        first = send("first", cached)
        wait_until(lambda: self.pg.sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'",
                                       "queue").strip() == "1", "the store thread waiting on the lock")
        # One place in the queue for two requests: whichever comes second is refused, a known key's
        # when it is handled, a new key's when it is looked up.
        others = [send("known key", cached), send("key to look up", fresh)]
        wait_until(lambda: len(answers) == 1, "one of the two refused")
        refused = next(iter(answers.values()))
        self.assertEqual(refused[0], 503, refused)
        self.assertTrue(refused[1] and refused[1].isdigit(), refused)
        self.assertIn("server busy", json.loads(refused[2])["error"])
        self.assertEqual(call(server, "GET", "/healthz")[0], 200)

        psql.stdin.write("COMMIT;\n")
        psql.stdin.close()
        for thread in [first, *others]:
            thread.join(timeout=60)
        self.assertEqual(sorted(status for status, _, _ in answers.values()), [200, 200, 503], answers)

    def test_a_sqlite_store_is_ready(self):
        server = self.serve()
        self.assertEqual(call(server, "GET", "/readyz")[:2], (200, None))


if __name__ == "__main__":
    unittest.main()
