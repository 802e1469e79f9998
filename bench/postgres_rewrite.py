#!/usr/bin/env python3
"""A query with a long IN list on PostgreSQL 15, as written and as quillet-server rewrites it.

Starts a throw-away PostgreSQL 15 cluster with default settings and a 2,000,000-row table, asks a
throw-away quillet-server (through `quillet rewrite --dialect postgres --format sql-script`) to
rewrite `SELECT count(*), sum(payload) FROM t WHERE id IN (...)` at each list size, and times both
scripts whole through psql (setup, query and cleanup for the rewritten one). The NOT IN form, which
is kept as written on PostgreSQL, is checked to come back unchanged and timed once.

With --rule, the request names that rule (repeatable) and NOT IN is timed against its rewritten
form like IN. --shape runs draws the items as runs of consecutive ids with gaps between them, the
lists that dense_integer_in_list_compression writes as ranges.

Exits with status 1 when a rewritten script is more than 10% slower than the original at any size,
or when the two give different results.

Usage: bench/postgres_rewrite.py [--sizes 10000,100000,1000000] [--runs 3] [--any-array]
                                 [--rule NAME]... [--shape random|runs]
                                 [--quillet PATH] [--server PATH] [--pg-bin DIR]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from bench_lib import (SLOWER_BEYOND_NOISE, RewriteService, add_binary_args, list_items, runs_note, time_interleaved,
                       verdict)

ROWS = 2_000_000
# Items are drawn from a range a tenth wider than the table's ids, so about one in eleven misses.
ITEM_RANGE = ROWS + ROWS // 10
PSQL_TIMEOUT_SECONDS = 900


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,100000,1000000",
                        help="comma-separated list sizes (default %(default)s)")
    parser.add_argument("--runs", type=int, default=3, help="runs per script, median taken (default 3)")
    add_binary_args(parser)
    parser.add_argument("--pg-bin", default="/usr/lib/postgresql/15/bin")
    parser.add_argument("--any-array", action="store_true",
                        help="also time the list written by hand as = ANY('{...}'::bigint[]), for reference")
    parser.add_argument("--rule", action="append", default=[], dest="rules",
                        help="name this rule in the request (repeatable); NOT IN is then timed too")
    parser.add_argument("--shape", choices=["random", "runs"], default="random",
                        help="items drawn at random, or as runs of consecutive ids (default %(default)s)")
    args = parser.parse_args()
    args.sizes = [int(size) for size in args.sizes.split(",") if size]
    return args


class Cluster:
    """A PostgreSQL cluster in a temporary directory, reached over a Unix socket in that directory.
    The server runs as `postgres` when this script runs as root, since it refuses to run as root."""

    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.dir = tempfile.mkdtemp(prefix="quillet-pg-")
        self.data = os.path.join(self.dir, "data")
        self.started = False
        self.as_postgres = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.as_postgres = ["runuser", "-u", "postgres", "--"]

    def _run(self, *argv):
        # A session of its own, so that Ctrl-C in the terminal reaches only this script, which then
        # stops the server in order.
        subprocess.run(self.as_postgres + [os.path.join(self.bin_dir, argv[0]), *argv[1:]], check=True,
                       stdout=subprocess.DEVNULL, start_new_session=True)

    def start(self):
        self._run("initdb", "-A", "trust", "-U", "postgres", "--no-sync", "-D", self.data)
        self.started = True
        self._run("pg_ctl", "-w", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "start",
                  "-o", f"-k {self.dir} -c listen_addresses=''")

    def stop(self):
        if self.started:
            subprocess.run(self.as_postgres + [os.path.join(self.bin_dir, "pg_ctl"), "-w", "-D", self.data,
                                               "-m", "fast", "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def psql(self, path):
        """Runs one script in one session; returns (seconds, tuples printed)."""
        argv = [os.path.join(self.bin_dir, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                "-h", self.dir, "-U", "postgres", "-f", path]
        begin = time.perf_counter()
        try:
            process = subprocess.run(argv, capture_output=True, text=True, timeout=PSQL_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"psql -f {path} ran past {PSQL_TIMEOUT_SECONDS} s") from None
        elapsed = time.perf_counter() - begin
        if process.returncode != 0:
            raise SystemExit(f"psql -f {path} failed ({process.returncode}): {process.stderr.strip()[:2000]}")
        return elapsed, process.stdout

    def sql(self, work, text):
        path = os.path.join(work, "statement.sql")
        with open(path, "w") as f:
            f.write(text)
        return self.psql(path)


def query(operator, values):
    return f"SELECT count(*), sum(payload) FROM t WHERE id {operator} ({', '.join(map(str, values))});\n"


def any_array_query(values):
    return f"SELECT count(*), sum(payload) FROM t WHERE id = ANY('{{{','.join(map(str, values))}}}'::bigint[]);\n"


def main():
    args = parse_args()
    # Turn a polite kill into the same orderly exit as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    cluster = Cluster(args.pg_bin)
    work = tempfile.mkdtemp(prefix="quillet-pg-bench-")
    service = RewriteService(args.server, args.quillet, work, args.rules, "postgres")
    failures = []
    try:
        cluster.start()
        service.start()
        print(f"PostgreSQL 15 (default settings), table t: {ROWS:,} rows (id bigint primary key, payload); "
              f"items drawn from ids 1..{ITEM_RANGE:,}\n", flush=True)
        cluster.sql(work, f"""
            CREATE TABLE t (id bigint PRIMARY KEY, payload bigint NOT NULL);
            INSERT INTO t SELECT g, (g::bigint * 7919) % 100003 FROM generate_series(1, {ROWS}) g;
            -- VACUUM too, so that no timed script pays for setting hint bits on a fresh table.
            VACUUM ANALYZE t;
        """)

        in_rows, not_in_rows, kept_rows = [], [], []
        for size in args.sizes:
            values = list_items(size, ITEM_RANGE, args.shape)
            for operator, rows in (("IN", in_rows), ("NOT IN", not_in_rows)):
                stem = os.path.join(work, f"{operator.replace(' ', '_').lower()}_{size}")
                original, rewritten = stem + ".sql", stem + ".rewritten.sql"
                with open(original, "w") as f:
                    f.write(query(operator, values))
                begin = time.perf_counter()
                answer = service.rewrite(original, rewritten)
                rewrite_seconds = time.perf_counter() - begin
                applied = ", ".join(sorted({a["rule"] for a in answer.get("applied", [])})) or "none"
                skipped = "; ".join(sorted({s["reason"] for s in answer.get("skipped", [])}))
                print(f"{operator} {size:,} items: rewrite took {rewrite_seconds:.2f} s (two requests); "
                      f"applied: {applied}" + (f"; left out: {skipped}" if skipped else ""), flush=True)

                # A list the rules leave as written must come back unchanged; it is timed once.
                if (operator == "NOT IN" and not args.rules) or applied == "none":
                    with open(original) as a, open(rewritten) as b:
                        unchanged = a.read().rstrip("\n") == b.read().rstrip("\n")
                    seconds, _ = cluster.psql(original)
                    kept_rows.append((operator, size, seconds, unchanged))
                    if not unchanged:
                        failures.append(f"{operator} at {size:,} items was rewritten")
                    continue

                paths = [original, rewritten]
                if args.any_array and operator == "IN":
                    paths.append(stem + ".any.sql")
                    with open(paths[-1], "w") as f:
                        f.write(any_array_query(values))
                timed = time_interleaved(cluster.psql, paths, args.runs)
                (o_time, o_runs, o_out), (r_time, r_runs, r_out) = timed[:2]
                same = all(output == o_out for _, _, output in timed) and o_out.strip() != ""
                rows.append((size, timed, same, o_out.strip()))
                if not same:
                    outputs = " vs ".join(repr(output.strip()) for _, _, output in timed)
                    failures.append(f"{operator} at {size:,} items: results differ: {outputs}")
                if r_time > o_time * SLOWER_BEYOND_NOISE:
                    failures.append(f"{operator} at {size:,} items: rewritten {r_time:.3f} s against original "
                                    f"{o_time:.3f} s")

        def table(operator, timed_rows):
            print(f"\n{operator}, each script timed whole through psql (one session each), median of {args.runs} runs")
            header = f"  {'items':>10}{'original s':>20}{'rewritten s':>20}{'ratio':>8}"
            if args.any_array:
                header += f"{'= ANY s (by hand)':>20}{'ratio':>8}"
            print(header + "  same result (count|sum)")
            for size, timed, same, result in timed_rows:
                line = f"  {size:>10,}"
                for index, (seconds, count, _) in enumerate(timed):
                    line += f"{seconds:>12.3f}{runs_note(count, args.runs):>8}"
                    if index > 0:
                        line += f"{seconds / timed[0][0]:>8.2f}"
                print(line + f"  {'yes' if same else 'NO'} ({result})")

        if args.rules:
            print(f"\nrules named: {', '.join(args.rules)}; items: {args.shape}")
        for operator, timed_rows in (("IN", in_rows), ("NOT IN", not_in_rows)):
            if timed_rows:
                table(operator, timed_rows)
        if kept_rows:
            print("\nKept as written: the rewritten script is the original, timed once")
            print(f"  {'':>6}{'items':>10}{'original s':>20}  rewritten script identical")
            for operator, size, seconds, unchanged in kept_rows:
                print(f"  {operator:>6}{size:>10,}{seconds:>12.3f}{'':>8}  {'yes' if unchanged else 'NO'}")
        return verdict(failures, "the rewritten script is never more than")
    finally:
        service.stop()
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
