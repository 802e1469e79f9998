#!/usr/bin/env python3
"""quillet-server when clients misbehave or the process dies: three checks, each printing its figures
and failing (exit 1) when what it guards does not hold.

  load     /healthz throughput with wrk, alone and again beside 500 slowloris connections (a head sent
           a byte at a time) and 2,000 idle keep-alive connections;
  kill     writers creating destinations while the server is killed with SIGKILL, again and again;
           every write that was answered 201 must be there after the restart;
  race     20 clients bootstrapping the same workspace at once: exactly one wins, the rest get 409.

`kill` and `race` run on each store `--store` names: `sqlite` (the default file in the data
directory), `postgres` (a database in a throw-away PostgreSQL 15 cluster from
tests/support/postgres.py, fsync and synchronous_commit at their defaults, on its Unix socket), or
`both`, the default. `load` touches no store and runs once.

Usage: bench/resilience.py [--bin build/release] [--store sqlite|postgres|both] [--kills 50] [--races 25]
                           [--seconds 10]
"""

import argparse
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from postgres import Postgres  # noqa: E402

SLOW_CLIENTS = 500
IDLE_CLIENTS = 2000
RACERS = 20
WRITERS = 4


class Server:
    """A release quillet-server on a free loopback port; the data directory and the store outlive
    restarts. `store` is a --store URL, or None for the default SQLite file in the data directory."""

    def __init__(self, binary, work, name, store=None, extra_args=()):
        self.binary, self.data_dir, self.process = binary, os.path.join(work, name), None
        self.log_path = os.path.join(work, name + ".log")
        self.extra_args = (["--store", store] if store else []) + list(extra_args)

    def start(self):
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen([self.binary, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir,
                                         *self.extra_args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        first = self.process.stderr.readline().decode()
        if not first.startswith("listening on "):
            raise SystemExit("server did not start: " + first)
        self.url = first.split()[2]
        self.port = int(self.url.rsplit(":", 1)[1])
        # The access log is not read here; a pipe left unread would fill and stall the server.
        self.copier = threading.Thread(target=shutil.copyfileobj, args=(self.process.stderr, self.log), daemon=True)
        self.copier.start()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.copier.join()
        self.log.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=60)
        self.copier.join()
        self.log.close()
        if status != 0:
            raise SystemExit("server exited with status %d" % self.process.returncode)


def request(port, method, path, body=None, headers=None, connection=None):
    own = connection is None
    connection = connection or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        if own:
            connection.close()


def bootstrap(port, slug=None):
    body = json.dumps({"workspace_slug": slug} if slug else {})
    return request(port, "POST", "/v1/auth/bootstrap", body, {"content-type": "application/json"})


def wrk_rate(url, seconds):
    out = subprocess.run(["wrk", "-t2", "-c64", f"-d{seconds}s", url + "/healthz"], check=True,
                         capture_output=True, text=True).stdout
    errors = re.search(r"Socket errors: .*|Non-2xx or 3xx responses: \d+", out)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), errors.group(0) if errors else ""


def check_load(binary, work, seconds):
    server = Server(binary, work, "load")
    server.start()
    try:
        alone, alone_errors = wrk_rate(server.url, seconds)
        slow = []
        for _ in range(SLOW_CLIENTS):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(b"POST /v1/auth/bootstrap HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        idle = []
        for _ in range(IDLE_CLIENTS):
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            status, _ = request(server.port, "GET", "/healthz", connection=c)
            if status != 200:
                raise SystemExit(f"idle client setup got {status}")
            idle.append(c)
        stop = threading.Event()

        def trickle():
            while not stop.wait(1.0):
                for s in slow:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
        trickler = threading.Thread(target=trickle)
        trickler.start()
        beside, beside_errors = wrk_rate(server.url, seconds)
        stop.set()
        trickler.join()
        # The idle connections must still be usable after the run.
        still = sum(1 for c in idle[:100] if request(server.port, "GET", "/healthz", connection=c)[0] == 200)
        for s in slow:
            s.close()
        for c in idle:
            c.close()
    finally:
        server.stop()
    print(f"load: /healthz {alone:,.0f} req/s alone; {beside:,.0f} req/s beside {SLOW_CLIENTS} slowloris "
          f"and {IDLE_CLIENTS} idle keep-alive connections ({beside / alone:.2f}x); "
          f"{still}/100 idle connections still answered")
    faults = [e for e in (alone_errors, beside_errors) if e]
    if faults or still != 100:
        print("load: FAILED " + "; ".join(faults))
        return False
    return True


def check_kill(binary, work, kills, store_name, store):
    # Every write goes to one workspace, far past its default share of destinations: a write refused
    # for the share would be a write not tried.
    server = Server(binary, work, "kill-" + store_name, store, ["--max-destinations", str(10**9)])
    server.start()
    status, body = bootstrap(server.port)
    key = json.loads(body)["api_key"]
    headers = {"x-api-key": key, "content-type": "application/json"}
    acknowledged = set()
    refused = {}
    lock = threading.Lock()
    serial = iter(range(10**9))
    lost_total = 0
    for round_ in range(kills):
        stop = threading.Event()

        def write(port=server.port):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            while not stop.is_set():
                with lock:
                    name = f"d-{next(serial)}"
                body = json.dumps({"name": name, "upstream_base_url": "http://10.20.30.43:8123/"})
                try:
                    status, _ = request(port, "POST", "/v1/clickhouse/destinations", body, headers, c)
                except (OSError, http.client.HTTPException):
                    return
                with lock:
                    if status == 201:
                        acknowledged.add(name)
                    else:
                        refused[status] = refused.get(status, 0) + 1
        writers = [threading.Thread(target=write) for _ in range(WRITERS)]
        for w in writers:
            w.start()
        time.sleep(random.uniform(0.2, 0.6))
        server.kill()
        stop.set()
        for w in writers:
            w.join()
        server.start()
        status, body = request(server.port, "GET", "/v1/clickhouse/destinations", headers=headers)
        if status != 200:
            raise SystemExit(f"kill: listing after restart {round_} answered {status}")
        stored = {d["name"] for d in json.loads(body)["destinations"]}
        lost = acknowledged - stored
        lost_total += len(lost)
    server.stop()
    print(f"kill ({store_name}): {len(acknowledged):,} acknowledged writes across {kills} SIGKILLs, "
          f"{lost_total} lost" + (f"; refused: {refused}" if refused else ""))
    return lost_total == 0 and len(acknowledged) > 0 and not refused


def check_race(binary, work, races, store_name, store):
    server = Server(binary, work, "race-" + store_name, store)
    server.start()
    good = 0
    try:
        for round_ in range(races):
            slug = f"race-{round_}"
            barrier = threading.Barrier(RACERS)
            statuses = []

            def race():
                barrier.wait()
                statuses.append(bootstrap(server.port, slug)[0])
            racers = [threading.Thread(target=race) for _ in range(RACERS)]
            for r in racers:
                r.start()
            for r in racers:
                r.join()
            if statuses.count(201) == 1 and statuses.count(409) == RACERS - 1:
                good += 1
    finally:
        server.stop()
    print(f"race ({store_name}): {good}/{races} rounds of {RACERS} concurrent bootstraps of one slug had exactly one winner")
    return good == races


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/release")
    parser.add_argument("--store", choices=("sqlite", "postgres", "both"), default="both")
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--races", type=int, default=25)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.bin, "quillet-server"))
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"build the release preset first ({binary} missing)")
    # The slow and idle clients need descriptors of their own, and the server inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    work = tempfile.mkdtemp(prefix="quillet-resilience-")
    postgres = None
    try:
        ok = [check_load(binary, work, args.seconds)]
        for store_name in ("sqlite", "postgres"):
            if args.store not in (store_name, "both"):
                continue
            if store_name == "postgres":
                postgres = Postgres().start()

            def store(purpose):
                if postgres is None:
                    return None
                postgres.create_database(purpose)
                return postgres.url(purpose)
            ok.append(check_kill(binary, work, args.kills, store_name, store("kill")))
            ok.append(check_race(binary, work, args.races, store_name, store("race")))
    finally:
        if postgres is not None:
            postgres.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if all(ok) else 1)


if __name__ == "__main__":
    main()
