"""Two quillet-server instances on one PostgreSQL store behind HAProxy (round robin, on loopback):
keys and destinations made through either are seen at once by the other, a bootstrap race across
them has one winner, proxied queries work on both, and one instance's death costs no request.

Requests through the balancer are retried once, and only when the balancer could not deliver them:
the connection failed, or HAProxy answered itself (no instance named in its answer). An answer from
an instance is never retried, so a wrong one fails the test. HAProxy retries a refused connection
on the other instance by itself, so after a kill no retry should be needed at all; the test allows
the one the health checks' window might cost and fails past it."""

import contextlib
import http.client
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from clickhouse import ClickHouse  # noqa: E402
from haproxy import SERVED_BY_HEADER, HAProxy, free_port  # noqa: E402
from postgres import Postgres  # noqa: E402
from server_process import Server  # noqa: E402

SQL = b"SELECT sum(number) FROM numbers(100) WHERE number IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)"
ANSWER = b"55\n"
RACERS = 9
RACE_ROUNDS = 4


def send(port, method, path, body=None, key=None):
    """One request on a new connection: (status, headers in lower case, body bytes)."""
    headers = {"content-type": "application/json"}
    if key:
        headers["x-api-key"] = key
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


class Pair:
    """Instances `a` and `b` on one store behind one balancer whose address is their public URL."""

    def __init__(self, store_url, stack):
        port = free_port()
        args = ["--store", store_url, "--auth", "required", "--bootstrap", "open",
                "--upstream-networks", "127.0.0.0/8", "--public-url", f"http://127.0.0.1:{port}",
                "--max-small-body-bytes", "65536"]
        self.instances = {}
        for name in ("a", "b"):
            server = Server(extra_args=args)
            # Health checks and requests fill the log; read it as it comes so that the pipe never stalls.
            server.follow_log()
            stack.callback(self._stop, server)
            self.instances[name] = server
        self.balancer = HAProxy({name: s.port for name, s in self.instances.items()}, port=port,
                                check_path="/readyz")
        stack.enter_context(self.balancer)
        self.retries = 0
        self.logs = []

    def _stop(self, server):
        killed = server.process.poll() is not None
        status, log = server.stop()
        self.logs.append(log)
        assert killed or status == 0, log

    def direct(self, name, method, path, body=None, key=None):
        status, _, answer = send(self.instances[name].port, method, path, body, key)
        return status, answer

    def through(self, method, path, body=None, key=None):
        """Through the balancer: (status, the instance that answered, body); see the module's note on retries."""
        for attempt in (1, 2):
            try:
                status, headers, answer = send(self.balancer.port, method, path, body, key)
            except (ConnectionError, http.client.HTTPException) as error:
                failure = repr(error)
            else:
                served_by = headers.get(SERVED_BY_HEADER)
                if served_by is not None:
                    return status, served_by, answer
                failure = f"HAProxy answered {status} itself: {answer[:200]!r}"
            if attempt == 2:
                raise AssertionError(f"{method} {path} through the balancer failed twice: {failure}")
            self.retries += 1

    def bootstrap(self, slug=None):
        status, _, answer = self.through("POST", "/v1/auth/bootstrap", {"workspace_slug": slug} if slug else {})
        assert status == 201, (status, answer)
        return json.loads(answer)["api_key"]


class Environment:
    """The store and the ClickHouse every test here shares; each class starts its own pair on them."""

    stack = None


def setUpModule():
    Environment.stack = contextlib.ExitStack()
    try:
        Environment.pg = Environment.stack.enter_context(Postgres())
        Environment.clickhouse = Environment.stack.enter_context(ClickHouse())
    except BaseException:
        Environment.stack.close()
        raise


def tearDownModule():
    Environment.stack.close()


class PairCase(unittest.TestCase):
    database = None

    @classmethod
    def setUpClass(cls):
        Environment.pg.create_database(cls.database)
        cls.stack = contextlib.ExitStack()
        try:
            cls.pair = Pair(Environment.pg.url(cls.database), cls.stack)
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def proxied(self, send_to, destination, key):
        """A proxied query to a destination, sent by `send_to(method, path, body, key)`."""
        return send_to("POST", f"/v1/proxy/clickhouse/{destination}/", SQL, key)


class Shared(PairCase):
    database = "shared"

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for log in cls.pair.logs:
            assert "qlt_" not in log, "a key reached the log"

    def test_a_key_minted_through_the_balancer_works_on_both(self):
        key = self.pair.bootstrap("minted")
        for name in ("a", "b"):
            with self.subTest(name):
                status, answer = self.pair.direct(name, "GET", "/v1/clickhouse/destinations", key=key)
                self.assertEqual((status, json.loads(answer)), (200, {"destinations": []}))
        reached = {self.pair.through("GET", "/v1/clickhouse/destinations", key=key)[1] for _ in range(4)}
        self.assertEqual(reached, {"a", "b"})

    def test_destination_changes_are_seen_at_once_by_the_other(self):
        key = self.pair.bootstrap("changes")
        dead = f"http://127.0.0.1:{free_port()}"
        # Who makes the changes, and who must see each at once: the other instance, or both
        # instances when the balancer picked the one that made it.
        cases = [("a", ("b",)), ("b", ("a",)), ("balancer", ("a", "b"))]
        for actor, observers in cases:
            with self.subTest(actor=actor):
                def act(method, path, body=None):
                    if actor == "balancer":
                        status, _, answer = self.pair.through(method, path, body, key)
                    else:
                        status, answer = self.pair.direct(actor, method, path, body, key)
                    return status, json.loads(answer)

                status, made = act("POST", "/v1/clickhouse/destinations",
                                   {"name": f"by-{actor}", "upstream_base_url": Environment.clickhouse.url})
                self.assertEqual(status, 201, made)
                # Every instance hands out the balancer's address for the proxy.
                self.assertTrue(made["proxy_base_url"].startswith(self.pair.balancer.url + "/"), made)
                path = f"/v1/clickhouse/destinations/{made['id']}"
                for name in observers:
                    status, seen = self.pair.direct(name, "GET", path, key=key)
                    self.assertEqual((status, json.loads(seen)), (200, made), name)
                    status, answer = self.proxied(lambda *a: self.pair.direct(name, *a), made["id"], key)
                    self.assertEqual((status, answer), (200, ANSWER), name)

                status, changed = act("PATCH", path, {"name": f"renamed-{actor}", "upstream_base_url": dead,
                                                      "min_in_list_items": 7})
                self.assertEqual(status, 200, changed)
                for name in observers:
                    status, seen = self.pair.direct(name, "GET", path, key=key)
                    self.assertEqual((status, json.loads(seen)), (200, changed), name)
                    # The proxy follows the change too: the new upstream is not listening.
                    status, _ = self.proxied(lambda *a: self.pair.direct(name, *a), made["id"], key)
                    self.assertEqual(status, 502, name)

                status, _ = act("DELETE", path)
                self.assertEqual(status, 200)
                for name in observers:
                    self.assertEqual(self.pair.direct(name, "GET", path, key=key)[0], 404, name)
                    status, listed = self.pair.direct(name, "GET", "/v1/clickhouse/destinations", key=key)
                    self.assertEqual((status, json.loads(listed)), (200, {"destinations": []}), name)
                    status, _ = self.proxied(lambda *a: self.pair.direct(name, *a), made["id"], key)
                    self.assertEqual(status, 404, name)

    def test_concurrent_bootstraps_of_one_slug_across_both_have_one_winner(self):
        # Racers take turns among instance a, instance b and the balancer.
        senders = [lambda body: self.pair.direct("a", "POST", "/v1/auth/bootstrap", body),
                   lambda body: self.pair.direct("b", "POST", "/v1/auth/bootstrap", body),
                   lambda body: self.pair.through("POST", "/v1/auth/bootstrap", body)[::2]]
        for round_ in range(RACE_ROUNDS):
            slug = f"race-{round_}"
            barrier = threading.Barrier(RACERS)
            answers = [None] * RACERS

            def race(i):
                barrier.wait()
                answers[i] = senders[i % len(senders)]({"workspace_slug": slug})
            racers = [threading.Thread(target=race, args=(i,)) for i in range(RACERS)]
            for racer in racers:
                racer.start()
            for racer in racers:
                racer.join()
            statuses = sorted(status for status, _ in answers)
            self.assertEqual(statuses, [201] + [409] * (RACERS - 1), (slug, answers))
            winner = json.loads(next(answer for status, answer in answers if status == 201))["api_key"]
            for name in ("a", "b"):
                self.assertEqual(self.pair.direct(name, "GET", "/v1/clickhouse/destinations", key=winner)[0], 200)

    def test_a_proxied_query_works_whichever_instance_it_reaches(self):
        key = self.pair.bootstrap("proxied")
        status, _, made = self.pair.through("POST", "/v1/clickhouse/destinations",
                                            {"name": "ch", "upstream_base_url": Environment.clickhouse.url}, key)
        self.assertEqual(status, 201, made)
        destination = json.loads(made)["id"]
        reached = set()
        for _ in range(6):
            status, served_by, answer = self.proxied(self.pair.through, destination, key)
            self.assertEqual((status, answer), (200, ANSWER), served_by)
            reached.add(served_by)
        self.assertEqual(reached, {"a", "b"})


class Failover(PairCase):
    database = "failover"

    def test_the_other_instance_keeps_serving_when_one_is_killed(self):
        key = self.pair.bootstrap("failover")
        status, _, made = self.pair.through("POST", "/v1/clickhouse/destinations",
                                            {"name": "ch", "upstream_base_url": Environment.clickhouse.url}, key)
        self.assertEqual(status, 201, made)
        destination = json.loads(made)["id"]

        killed = self.pair.instances["a"].process
        killed.kill()
        killed.wait()

        def serve_everything():
            status, served_by, listed = self.pair.through("GET", "/v1/clickhouse/destinations", key=key)
            self.assertEqual((status, served_by), (200, "b"), listed)
            self.assertEqual([d["id"] for d in json.loads(listed)["destinations"]], [destination])
            status, served_by, answer = self.proxied(self.pair.through, destination, key)
            self.assertEqual((status, served_by, answer), (200, "b", ANSWER))

        # Before the health checks notice: the balancer sends every other request to the dead
        # instance, finds its port closed and sends the request on to b.
        for _ in range(3):
            serve_everything()
        self.pair.balancer.wait_for_state("a", "DOWN")
        for _ in range(3):
            serve_everything()
        self.assertNotEqual(self.pair.bootstrap("after-the-kill"), key)
        self.assertLessEqual(self.pair.retries, 1)


if __name__ == "__main__":
    unittest.main()
