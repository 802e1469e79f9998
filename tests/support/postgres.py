"""A throw-away PostgreSQL 15 cluster for Python tests, on a Unix socket in a temporary directory.

The Python counterpart of cluster.h: as root the server runs as the `postgres` user, since it
refuses to run as root. A cluster that cannot start raises with its log; a test never skips.

    with Postgres() as pg:
        pg.create_database("q")
        pg.url("q")          # postgresql://postgres@/q?host=%2Ftmp%2F...
"""

import os
import shutil
import subprocess
import tempfile

BIN_DIR = "/usr/lib/postgresql/15/bin"


class Postgres:
    def __init__(self, bin_dir=BIN_DIR):
        self.bin_dir = bin_dir
        self.dir = tempfile.mkdtemp(prefix="quillet-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "server.log")
        self.as_postgres = []
        self.started = False
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.as_postgres = ["runuser", "-u", "postgres", "--"]

    def _run(self, *argv):
        process = subprocess.run(self.as_postgres + [os.path.join(self.bin_dir, argv[0]), *argv[1:]],
                                 capture_output=True, text=True, start_new_session=True, timeout=120)
        if process.returncode != 0:
            log = ""
            if os.path.exists(self.log):
                with open(self.log) as f:
                    log = f.read()
            raise RuntimeError(f"{argv[0]} failed ({process.returncode}): {process.stdout}{process.stderr}{log}")
        return process.stdout

    def start(self):
        self._run("initdb", "-A", "trust", "-U", "postgres", "--no-sync", "-E", "UTF8", "--no-locale", "-D",
                  self.data)
        self.started = True
        self._run("pg_ctl", "-w", "-s", "-D", self.data, "-l", self.log, "-o",
                  f"-k {self.dir} -c listen_addresses=''", "start")
        return self

    def stop(self):
        if self.started:
            subprocess.run(self.as_postgres + [os.path.join(self.bin_dir, "pg_ctl"), "-D", self.data, "-m",
                                               "immediate", "-s", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *exc):
        self.stop()

    def sql(self, statement, database="postgres"):
        return self._run("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.dir, "-U", "postgres",
                         "-d", database, "-c", statement)

    def create_database(self, name):
        self.sql(f"CREATE DATABASE {name}")

    def url(self, database, user="postgres"):
        """A --store URL reaching `database` over the socket; `user` may carry ":password"."""
        return f"postgresql://{user}@/{database}?host=" + self.dir.replace("/", "%2F")
