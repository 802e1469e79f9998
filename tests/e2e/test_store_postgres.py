"""quillet-server on a PostgreSQL store: served, restarted, copied into from SQLite, keys minted
into it, and its password never shown."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from postgres import Postgres  # noqa: E402
from server_process import SERVER, Server  # noqa: E402

PASSWORD = "s3cret-pw"


def request(server, method, path, body=None, key=None):
    headers = {"content-type": "application/json"}
    if key:
        headers["x-api-key"] = key
    status, _, answer = server.raw(method, path, json.dumps(body).encode() if body is not None else None, headers)
    return status, json.loads(answer) if answer else None


def bootstrap(server, slug):
    status, answer = request(server, "POST", "/v1/auth/bootstrap", {"workspace_slug": slug})
    assert status == 201, (status, answer)
    return answer["api_key"]


def destination_names(server, key):
    status, answer = request(server, "GET", "/v1/clickhouse/destinations", key=key)
    assert status == 200, (status, answer)
    return [d["name"] for d in answer["destinations"]]


def run(*args):
    return subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})


class PostgresStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = Postgres().start()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quillet-store-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def serve(self, store):
        server = Server(extra_args=["--store", store, "--upstream-networks", "127.0.0.0/8"])
        self.addCleanup(lambda: server.process.poll() is None and server.stop())
        return server

    def test_records_outlive_the_instance_and_the_password_is_never_shown(self):
        self.pg.create_database("served")
        url = self.pg.url("served", user="postgres:" + PASSWORD)
        first = self.serve(url)
        key = bootstrap(first, "acme")
        status, _ = request(first, "POST", "/v1/clickhouse/destinations",
                            {"name": "prod", "upstream_base_url": "http://127.0.0.1:9/"}, key)
        self.assertEqual(status, 201)
        self.assertIn("store " + self.pg.url("served"), first.first_line)
        _, log = first.stop()
        self.assertNotIn(PASSWORD, first.first_line + log)

        second = self.serve(url)
        self.assertEqual(destination_names(second, key), ["prod"])
        status, _ = request(second, "POST", "/v1/auth/bootstrap", {"workspace_slug": "acme"})
        self.assertEqual(status, 409)

    def test_an_unreachable_store_stops_the_start_with_its_url_but_no_password(self):
        started = run("--listen", "127.0.0.1:0", "--data-dir", self.work, "--store-connect-timeout", "2",
                      "--store", f"postgresql://quillet:{PASSWORD}@127.0.0.1:1/q?password={PASSWORD}")
        self.assertEqual(started.returncode, 1)
        self.assertIn("postgresql://quillet@127.0.0.1:1/q: cannot connect to PostgreSQL", started.stderr)
        self.assertNotIn(PASSWORD, started.stderr + started.stdout)

    def test_a_copied_store_serves_the_same_keys(self):
        sqlite = "sqlite:" + os.path.join(self.work, "quillet.db")
        single = self.serve(sqlite)
        key = bootstrap(single, "acme")
        for name in ("prod", "dev"):
            status, _ = request(single, "POST", "/v1/clickhouse/destinations",
                                {"name": name, "upstream_base_url": "http://127.0.0.1:9/"}, key)
            self.assertEqual(status, 201)
        single.stop()

        self.pg.create_database("copied")
        url = self.pg.url("copied")
        copied = run("store", "copy", "--from", sqlite, "--to", url)
        self.assertEqual(copied.returncode, 0, copied.stderr)
        self.assertIn("copied 1 workspaces, 1 keys, 2 destinations", copied.stdout)
        again = run("store", "copy", "--from", sqlite, "--to", url)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("copied 0 workspaces, 0 keys, 0 destinations", again.stdout)

        shared = self.serve(url)
        self.assertEqual(destination_names(shared, key), ["prod", "dev"])
        # A key minted into the shared store while it serves works at once.
        minted = run("keys", "create", "--workspace", "acme", "--store", url)
        self.assertEqual(minted.returncode, 0, minted.stderr)
        self.assertEqual(destination_names(shared, minted.stdout.strip()), ["prod", "dev"])


if __name__ == "__main__":
    unittest.main()
