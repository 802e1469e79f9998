#!/usr/bin/env python3
"""A query with a long IN list on ClickHouse 18.16, as written and with its runs of consecutive ids
written as ranges by dense_integer_in_list_compression.

Starts a throw-away ClickHouse 18.16 (tests/support/clickhouse.py) with a 2,000,000-row MergeTree
table, asks a throw-away quillet-server (through `quillet rewrite --dialect clickhouse --rule
dense_integer_in_list_compression --format sql-script`) to rewrite
`SELECT count(), sum(payload) FROM t WHERE id IN (...)` and its NOT IN form at each list size, and
times both queries sent in the body of one HTTP POST each. Every query, the original and the
rewritten one alike, runs with max_query_size, max_ast_elements and max_expanded_ast_elements
raised far enough for the literal list, which the defaults refuse beyond about 33,000 items.

At each size the items are --ranges runs of consecutive ids of unequal lengths, spread with gaps
over the ids: the default of 24 stays under the 32 ranges beyond which the rule keeps a list. On
ClickHouse the rule also keeps a list whose ranges stand for fewer than 4,000 items each (24 runs of
10,000 items in all): such a list is checked to come back unchanged and timed once. Then one list the rule refuses for making too many
ranges (--refused-size items in runs of 50 to 5,000) is checked to come back unchanged, with the
rule's reason, and timed once.

Exits with status 1 when a rewritten query is more than 10% slower than the original at any size,
when the two give different results, or when the rule takes no list at all.

Usage: bench/clickhouse_rewrite.py [--sizes 10000,100000,1000000] [--runs 3] [--ranges 24]
                                   [--refused-size 100000] [--quillet PATH] [--server PATH]
"""

import argparse
import os
import random
import shutil
import signal
import sys
import tempfile
import time

from bench_lib import (ROOT, SLOWER_BEYOND_NOISE, RewriteService, add_binary_args, list_items, runs_note,
                       time_interleaved, verdict)

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from clickhouse import ClickHouse  # noqa: E402

RULE = "dense_integer_in_list_compression"
ROWS = 2_000_000
# Items are drawn from a range a tenth wider than the table's ids, so some of them miss.
ITEM_RANGE = ROWS + ROWS // 10
QUERY_TIMEOUT_SECONDS = 900


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="10000,100000,1000000",
                        help="comma-separated list sizes (default %(default)s)")
    parser.add_argument("--runs", type=int, default=3, help="runs per query, median taken (default 3)")
    parser.add_argument("--ranges", type=int, default=24,
                        help="runs of consecutive ids in each list, each a range once rewritten (default %(default)s)")
    parser.add_argument("--refused-size", type=int, default=100_000,
                        help="items of the list in runs of 50 to 5,000 that the rule is expected to refuse; "
                             "0 leaves it out (default %(default)s)")
    add_binary_args(parser)
    args = parser.parse_args()
    args.sizes = [int(size) for size in args.sizes.split(",") if size]
    if args.ranges < 1 or any(size < args.ranges or size > ITEM_RANGE // 2 for size in args.sizes):
        parser.error(f"each size must be at least --ranges and at most {ITEM_RANGE // 2:,}")
    return args


def runs_of(size, runs):
    """`size` ids as `runs` runs of consecutive ids, each between half and one and a half times the
    mean length, with gaps of like spread between them over 1..ITEM_RANGE; shuffled."""
    generator = random.Random(size * 1000 + runs)

    def split(total, parts):
        weights = [generator.uniform(0.5, 1.5) for _ in range(parts)]
        shares = [max(1, int(total * weight / sum(weights))) for weight in weights]
        shares[-1] += total - sum(shares)
        return shares

    lengths = split(size, runs)
    gaps = split(ITEM_RANGE - size, runs + 1)
    values, at = [], 0
    for length, gap in zip(lengths, gaps):
        at += gap
        values.extend(range(at, at + length))
        at += length
    generator.shuffle(values)
    return values


def query(operator, values):
    return f"SELECT count(), sum(payload) FROM t WHERE id {operator} ({', '.join(map(str, values))});\n"


def statement(path):
    """The one statement a script holds, as the body of a request."""
    with open(path) as f:
        return f.read().strip().rstrip(";").rstrip()


def timed_query(ch, sql, params):
    """Seconds for one POST of `sql` and its answer read whole; the answer."""
    begin = time.perf_counter()
    status, body = ch.query(sql, params=params, timeout=QUERY_TIMEOUT_SECONDS)
    elapsed = time.perf_counter() - begin
    if status != 200:
        raise SystemExit(f"{sql[:200]!r}... answered {status}: {body.decode(errors='replace')[:2000]}")
    return elapsed, body.decode()


def main():
    args = parse_args()
    # Turn a polite kill into the same orderly exit as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="quillet-ch-bench-")
    service = RewriteService(args.server, args.quillet, work, [RULE], "clickhouse")
    failures = []
    try:
        with ClickHouse() as ch:
            service.start()
            version = ch.check("SELECT version()").strip()
            ch.check("CREATE TABLE t (id UInt64, payload UInt64) ENGINE = MergeTree ORDER BY id")
            ch.check(f"INSERT INTO t SELECT number + 1, (number + 1) * 7919 % 100003 FROM numbers({ROWS})")
            # One part, and its columns read once, so that no timed query pays for a merge or a cold read.
            ch.check("OPTIMIZE TABLE t FINAL")
            ch.check("SELECT count(), sum(payload) FROM t")
            print(f"ClickHouse {version}, table t: {ROWS:,} rows (id UInt64, payload UInt64, MergeTree ORDER BY id); "
                  f"items drawn from ids 1..{ITEM_RANGE:,}\n", flush=True)

            cases = [(size, runs_of(size, args.ranges), False) for size in args.sizes]
            if args.refused_size:
                cases.append((args.refused_size, list_items(args.refused_size, ITEM_RANGE, "runs"), True))
            in_rows, not_in_rows, kept_rows = [], [], []
            for case, (size, values, refusal_expected) in enumerate(cases):
                # The literal list needs room for its text and its elements; the rewritten query is
                # sent with the same settings.
                params = {"max_query_size": 1 << 30, "max_ast_elements": 10 * size + 10_000,
                          "max_expanded_ast_elements": 10 * size + 10_000}
                shape = "runs of 50 to 5,000" if refusal_expected else f"{args.ranges} runs"
                for operator, rows in (("IN", in_rows), ("NOT IN", not_in_rows)):
                    stem = os.path.join(work, f"{case}_{operator.replace(' ', '_').lower()}_{size}")
                    original, rewritten = stem + ".sql", stem + ".rewritten.sql"
                    with open(original, "w") as f:
                        f.write(query(operator, values))
                    begin = time.perf_counter()
                    answer = service.rewrite(original, rewritten)
                    rewrite_seconds = time.perf_counter() - begin
                    applied = RULE in {a["rule"] for a in answer.get("applied", [])}
                    reason = "; ".join(sorted({s["reason"] for s in answer.get("skipped", [])}))
                    print(f"{operator} {size:,} items in {shape}: rewrite took {rewrite_seconds:.2f} s (two requests); "
                          f"{'applied' if applied else 'not applied'}" + (f"; left out: {reason}" if reason else ""),
                          flush=True)
                    texts = {"original": statement(original), "rewritten": statement(rewritten)}

                    if not applied:
                        # A list the rule leaves as written must come back unchanged; it is timed once.
                        unchanged = texts["original"] == texts["rewritten"]
                        seconds, _ = timed_query(ch, texts["original"], params)
                        kept_rows.append((operator, size, shape, seconds, unchanged, reason))
                        if not unchanged:
                            failures.append(f"{operator} at {size:,} items was rewritten without the rule applied")
                        continue

                    if texts["original"] == texts["rewritten"]:
                        failures.append(f"{operator} at {size:,} items: the rule is reported applied but the "
                                        f"query came back unchanged")
                    ranges = texts["rewritten"].count(" BETWEEN ")
                    timed = time_interleaved(lambda key: timed_query(ch, texts[key], params),
                                             ["original", "rewritten"], args.runs)
                    (o_time, _, o_out), (r_time, _, r_out) = timed
                    same = o_out == r_out and o_out.strip() != ""
                    rows.append((size, ranges, timed, same, o_out.strip().replace("\t", "|")))
                    if not same:
                        failures.append(f"{operator} at {size:,} items: results differ: {o_out!r} vs {r_out!r}")
                    if r_time > o_time * SLOWER_BEYOND_NOISE:
                        failures.append(f"{operator} at {size:,} items: rewritten {r_time:.3f} s against original "
                                        f"{o_time:.3f} s")
    finally:
        service.stop()
        shutil.rmtree(work, ignore_errors=True)

    def table(operator, timed_rows):
        print(f"\n{operator}, each query one POST with the limits raised, median of {args.runs} runs")
        print(f"  {'items':>10}{'ranges':>8}{'original s':>20}{'rewritten s':>20}{'ratio':>8}"
              "  same result (count|sum)")
        for size, ranges, timed, same, result in timed_rows:
            (o_time, o_count, _), (r_time, r_count, _) = timed
            print(f"  {size:>10,}{ranges:>8}{o_time:>12.3f}{runs_note(o_count, args.runs):>8}"
                  f"{r_time:>12.3f}{runs_note(r_count, args.runs):>8}{r_time / o_time:>8.2f}"
                  f"  {'yes' if same else 'NO'} ({result})")

    print(f"\nrule named: {RULE}")
    for operator, timed_rows in (("IN", in_rows), ("NOT IN", not_in_rows)):
        if timed_rows:
            table(operator, timed_rows)
    if kept_rows:
        print("\nKept as written: the rewritten query is the original, timed once")
        print(f"  {'':>6}{'items':>10}  {'shape':<22}{'original s':>12}  identical  reason")
        for operator, size, shape, seconds, unchanged, reason in kept_rows:
            print(f"  {operator:>6}{size:>10,}  {shape:<22}{seconds:>12.3f}  {'yes' if unchanged else 'NO':<9}  {reason}")
    if not in_rows and not not_in_rows:
        failures.append("the rule took no list, so nothing was measured")
    return verdict(failures, "the rewritten query is never more than")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
