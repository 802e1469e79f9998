#!/usr/bin/env python3
"""Long CASEs on SQLite, as written and as quillet-server rewrites them into lookups.

Fills an in-memory SQLite database (Python's sqlite3 module) with the 200,000-row table of
case_workload.py, asks a throw-away quillet-server (through `quillet rewrite --format sql-script`)
to rewrite the same queries as bench/postgres_case.py, once with --dialect sqlite and once without
a dialect, and times the original and both rewritten scripts whole (setup, query and cleanup) on
the same database, runs interleaved; beside them, the tables of the --dialect sqlite script read
through a LEFT JOIN written by hand (not what the engine writes; it does not decide the exit
status, its result is checked all the same). Sizes under the default threshold (1,000 arms) are asked with
--min-in-list-items lowered to the size.

Exits with status 1 when a rewritten script is more than 10% slower than the original anywhere,
when the rule was not applied (other than below its floor of 1,000 arms a row meets, where it
keeps the CASE), or when the results differ.

Usage: bench/sqlite_case.py [--sizes 100,300,1000,10000] [--nested 1000x10] [--runs 3]
                            [--quillet PATH] [--server PATH]
"""

import os
import shutil
import signal
import sqlite3
import statistics
import sys
import tempfile
import time

import case_workload as workload
from bench_lib import ONE_RUN_ABOVE_SECONDS, SLOWER_BEYOND_NOISE, RewriteService as Service, verdict

# The rewritten scripts timed beside the original: --dialect sqlite, and no dialect.
DIALECTS = ("sqlite", None)


def statements(script):
    """The statements of a sql-script, each whole as sqlite3 sees it."""
    found, pending = [], ""
    for line in script.splitlines(keepends=True):
        pending += line
        if sqlite3.complete_statement(pending):
            found.append(pending.strip())
            pending = ""
    if pending.strip():
        raise SystemExit("a script ends inside a statement:\n" + pending[:2000])
    return found


def run_script(database, script):
    """(seconds, rows of the statement that returned any)."""
    begin = time.perf_counter()
    result = []
    for statement in script:
        rows = database.execute(statement).fetchall()
        if rows:
            result = rows
    return time.perf_counter() - begin, result


def time_scripts(database, scripts, runs):
    """(median seconds, runs made, rows) of each script, runs interleaved; a script whose first run
    is long runs once."""
    times = [[] for _ in scripts]
    results = [None for _ in scripts]
    for run in range(runs):
        for index, script in enumerate(scripts):
            if run > 0 and times[index][0] > ONE_RUN_ABOVE_SECONDS:
                continue
            seconds, rows = run_script(database, script)
            times[index].append(seconds)
            if results[index] is None:
                results[index] = rows
    return [(statistics.median(times[i]), len(times[i]), results[i]) for i in range(len(scripts))]


def fill(database, args):
    columns = [f"c{size}" for size in args.sizes]
    codes = [lambda row, size=size: workload.code(row, size) for size in args.sizes]
    if args.nested:
        outer, inner = args.nested
        columns += ["a", "b"]
        codes += [lambda row: workload.code(row, outer, workload.OUTER_MULTIPLIER),
                  lambda row: workload.code(row, inner, workload.INNER_MULTIPLIER)]
    database.execute(f"CREATE TABLE t (id INTEGER PRIMARY KEY, {', '.join(c + ' INTEGER NOT NULL' for c in columns)})")
    database.executemany(f"INSERT INTO t VALUES (?{', ?' * len(columns)})",
                         ([row] + [code(row) for code in codes] for row in range(1, workload.ROWS + 1)))
    database.commit()


def main():
    args = workload.parse_args(__doc__)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="quillet-sqlite-case-")
    services = {}
    failures, rows = [], []
    # Autocommit, so that each statement of a script runs as it would from a command-line client.
    database = sqlite3.connect(":memory:", isolation_level=None)
    try:
        fill(database, args)
        print(f"SQLite {sqlite3.sqlite_version} (in memory), table t: {workload.ROWS:,} rows; about one row in "
              "eleven matches no arm\n", flush=True)

        def service(rule, dialect):
            key = (rule, dialect)
            if key not in services:
                services[key] = Service(args.server, args.quillet, os.path.join(work, f"{rule}-{dialect}"), [rule],
                                        dialect)
                os.makedirs(services[key].work)
                services[key].start()
            return services[key]

        def bench(label, rule, sql, extra_args, join_script):
            stem = os.path.join(work, f"case_{len(rows)}")
            original = stem + ".sql"
            with open(original, "w") as f:
                f.write(sql)
            scripts = [statements(sql)]
            for dialect in DIALECTS:
                rewritten = f"{stem}.{dialect or 'none'}.sql"
                answer = service(rule, dialect).rewrite(original, rewritten, extra_args)
                applied = sorted({a["rule"] for a in answer.get("applied", [])})
                skipped = "; ".join(sorted({s["reason"] for s in answer.get("skipped", [])}))
                print(f"{label}, dialect {dialect or 'none'}: applied: {', '.join(applied) or 'none'}"
                      + (f"; left out: {skipped}" if skipped else ""), flush=True)
                if applied != [rule]:
                    # Below case_lookup_min_arms the rule keeps the CASE: that is the floor at work.
                    if "a lookup pays only from" not in skipped:
                        failures.append(f"{label}, dialect {dialect or 'none'}: {rule} was not applied")
                    return
                with open(rewritten) as f:
                    text = f.read()
                scripts.append(statements(text))
                if dialect == "sqlite":
                    joined = statements(join_script(text))
            scripts.append(joined)
            timed = time_scripts(database, scripts, args.runs)
            first = timed[0][2]
            same = all(result == first for _, _, result in timed) and first != []
            rows.append((label, timed, same, first))
            if not same:
                failures.append(f"{label}: results differ: " + " vs ".join(repr(r) for _, _, r in timed))
            for dialect, (seconds, _, _) in zip(DIALECTS, timed[1:]):
                if seconds > timed[0][0] * SLOWER_BEYOND_NOISE:
                    failures.append(f"{label}, dialect {dialect or 'none'}: rewritten {seconds:.3f} s against "
                                    f"original {timed[0][0]:.3f} s")

        workload.each_case(args.sizes, args.nested, bench)
        workload.print_timings("Each script timed whole (one connection, every statement); LEFT JOIN: the tables of "
                               "the --dialect sqlite script joined, written by hand",
                               ["original", "--dialect sqlite", "no dialect", "LEFT JOIN"], rows, args.runs,
                               lambda result: f"(count, sum {result})")
        return verdict(failures, "every rule applied, and the rewritten script is never more than")
    finally:
        database.close()
        for running in services.values():
            running.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
