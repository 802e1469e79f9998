#!/usr/bin/env python3
"""Long CASEs on PostgreSQL 15, as written and as quillet-server rewrites them into lookups.

Starts a throw-away PostgreSQL 15 cluster with default settings and a 200,000-row table (see
case_workload.py), asks a throw-away quillet-server (through `quillet rewrite --dialect postgres
--format sql-script`) to rewrite `SELECT count(*), sum(length(CASE c<N> WHEN ... END)) FROM t` at
each CASE size with case_to_temp_table named: without an ELSE, with one, and with NULL among the
results beside an ELSE. Then a nested CASE (1,000 x 10 arms by default) with
nested_case_to_temp_table named, without an ELSE and with inner and outer ELSEs. Sizes under the
default threshold (1,000 arms) are asked with --min-in-list-items lowered to the size. Each script
is timed whole through psql (setup, query and cleanup for the rewritten one).

At every size the same lookup tables are also read through a LEFT JOIN written by hand, for
comparison with the scalar subquery the engine writes; that form is not what the engine writes and
does not decide the exit status (its result is checked all the same).

Exits with status 1 when a rewritten script is more than 10% slower than the original anywhere,
when the rule was not applied (other than below its floor of 1,000 arms a row meets, where it
keeps the CASE), or when the results differ.

With --setting NAME=VALUE (repeatable), every timed session runs with that setting (through
PGOPTIONS): `--setting jit=off` shows what the original costs without compiling its expression.

Usage: bench/postgres_case.py [--sizes 100,300,1000,10000] [--nested 1000x10] [--runs 3]
                              [--setting NAME=VALUE]...
                              [--quillet PATH] [--server PATH] [--pg-bin DIR]
"""

import os
import shutil
import signal
import sys
import tempfile
import time

import case_workload as workload
from bench_lib import SLOWER_BEYOND_NOISE, RewriteService as Service, time_interleaved, verdict
from postgres_rewrite import Cluster

def engine_args(parser):
    parser.add_argument("--pg-bin", default="/usr/lib/postgresql/15/bin")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="a server setting for every timed session, e.g. jit=off (repeatable)")


def main():
    args = workload.parse_args(__doc__, engine_args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.setting:
        os.environ["PGOPTIONS"] = " ".join(f"-c {setting}" for setting in args.setting)
    cluster = Cluster(args.pg_bin)
    work = tempfile.mkdtemp(prefix="quillet-pg-case-")
    services = {}
    failures, rows = [], []
    try:
        cluster.start()
        columns = ", ".join(f"c{size} bigint NOT NULL" for size in args.sizes)
        fills = ", ".join(workload.code_sql("g::bigint", size) for size in args.sizes)
        nested_columns, nested_fills = "", ""
        if args.nested:
            outer, inner = args.nested
            nested_columns = ", a bigint NOT NULL, b bigint NOT NULL"
            nested_fills = (f", {workload.code_sql('g::bigint', outer, workload.OUTER_MULTIPLIER)}"
                            f", {workload.code_sql('g::bigint', inner, workload.INNER_MULTIPLIER)}")
        cluster.sql(work, f"""
            CREATE TABLE t (id bigint PRIMARY KEY, {columns}{nested_columns});
            INSERT INTO t SELECT g, {fills}{nested_fills} FROM generate_series(1, {workload.ROWS}) g;
            VACUUM ANALYZE t;
        """)
        settings = ", ".join(args.setting) or "default settings"
        print(f"PostgreSQL 15 ({settings}), table t: {workload.ROWS:,} rows; about one row in eleven "
              f"matches no arm\n", flush=True)

        def service(rule):
            if rule not in services:
                services[rule] = Service(args.server, args.quillet, os.path.join(work, rule), [rule], "postgres")
                os.makedirs(services[rule].work)
                services[rule].start()
            return services[rule]

        def bench(label, rule, sql, extra_args, join_script):
            stem = os.path.join(work, f"case_{len(rows)}")
            original, rewritten, joined = stem + ".sql", stem + ".rewritten.sql", stem + ".join.sql"
            with open(original, "w") as f:
                f.write(sql)
            begin = time.perf_counter()
            answer = service(rule).rewrite(original, rewritten, extra_args)
            rewrite_seconds = time.perf_counter() - begin
            applied = sorted({a["rule"] for a in answer.get("applied", [])})
            skipped = "; ".join(sorted({s["reason"] for s in answer.get("skipped", [])}))
            print(f"{label}: rewrite took {rewrite_seconds:.2f} s (two requests); applied: "
                  f"{', '.join(applied) or 'none'}" + (f"; left out: {skipped}" if skipped else ""), flush=True)
            if applied != [rule]:
                # Below case_lookup_min_arms the rule keeps the CASE: that is the floor at work.
                if "a lookup pays only from" not in skipped:
                    failures.append(f"{label}: {rule} was not applied")
                return
            paths = [original, rewritten]
            if join_script:
                with open(rewritten) as f:
                    script = join_script(f.read())
                with open(joined, "w") as f:
                    f.write(script)
                paths.append(joined)
            timed = time_interleaved(cluster.psql, paths, args.runs)
            o_time, r_time = timed[0][0], timed[1][0]
            first = timed[0][2]
            same = all(output == first for _, _, output in timed) and first.strip() != ""
            rows.append((label, timed, same, first.strip()))
            if not same:
                failures.append(f"{label}: results differ: " + " vs ".join(repr(o.strip()) for _, _, o in timed))
            if r_time > o_time * SLOWER_BEYOND_NOISE:
                failures.append(f"{label}: rewritten {r_time:.3f} s against original {o_time:.3f} s")

        workload.each_case(args.sizes, args.nested, bench)
        workload.print_timings("Each script timed whole through psql (one session each); LEFT JOIN: the same lookup "
                               "tables joined, written by hand (not what the engine writes)",
                               ["original", "rewritten", "LEFT JOIN"], rows, args.runs,
                               lambda result: f"(count|sum {result.replace(chr(10), ' ')})")
        return verdict(failures, "every rule applied, and the rewritten script is never more than")
    finally:
        for running in services.values():
            running.stop()
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
