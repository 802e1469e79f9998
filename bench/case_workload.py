"""The long CASEs the CASE benchmarks time, and the table they run over, the same on every engine.

Table t: `id` 1..ROWS, and per CASE size N a column c<N> holding codes 1..N + N/10 spread evenly,
so that about one row in eleven matches no arm whatever N is; columns a and b hold the codes of the
nested CASE the same way. Arms come in a shuffled order, so that a row matching an arm of the
original CASE waits on half of the arms before it on average (and a row matching none on all).
"""

import argparse
import random

from bench_lib import add_binary_args, runs_note

ROWS = 200_000
# Sizes under the service's default threshold are asked with --min-in-list-items lowered to them.
DEFAULT_THRESHOLD = 1000
OTHER_TEXT = "'other'"


def code_range(arms):
    return arms + max(arms // 10, 1)


def code(row_id, arms, multiplier=7919):
    """The code of row `row_id` in a column of `arms` arms; written once more in SQL by code_sql."""
    return row_id * multiplier % code_range(arms) + 1


def code_sql(id_expression, arms, multiplier=7919):
    return f"({id_expression} * {multiplier}) % {code_range(arms)} + 1"


# Columns of the nested CASE: outer and inner codes drawn with different multipliers.
OUTER_MULTIPLIER, INNER_MULTIPLIER = 7919, 104729


def shuffled_keys(arms, seed):
    keys = list(range(1, arms + 1))
    random.Random(seed).shuffle(keys)
    return keys


def number_value(key):
    """A number per key, NULL for every tenth key."""
    return "NULL" if key % 10 == 0 else str(key * 7919 % 100003)


# name -> (values: "text" or "numbers", ELSE literal or None)
FLAT_VARIANTS = {
    "no ELSE": ("text", None),
    "ELSE": ("text", OTHER_TEXT),
    "NULL arms, ELSE": ("numbers", "-1"),
}


def aggregate(values, expression):
    """Text results are summed by length, numbers as they are: NULLs and misses both count."""
    return f"sum(length({expression}))" if values == "text" else f"sum({expression})"


def flat_case(arms, variant):
    values, otherwise = FLAT_VARIANTS[variant]
    parts = [f"CASE c{arms}"]
    for key in shuffled_keys(arms, arms):
        value = f"'v{key}'" if values == "text" else number_value(key)
        parts.append(f"WHEN {key} THEN {value}")
    if otherwise:
        parts.append(f"ELSE {otherwise}")
    parts.append("END")
    return " ".join(parts)


def flat_query(arms, variant):
    values, _ = FLAT_VARIANTS[variant]
    return f"SELECT count(*), {aggregate(values, flat_case(arms, variant))} FROM t;\n"


# name -> (ELSE of the inner CASE of outer key i, given i, or None; outer ELSE or None)
NESTED_VARIANTS = {
    "no ELSE": (lambda outer: None, None),
    # Inner CASEs of even outer keys have none, so that a row whose inner code matches no arm gets
    # NULL there and the outer ELSE only for an outer code that matches no arm.
    "inner ELSEs on odd keys, outer ELSE": (lambda outer: f"'e{outer}'" if outer % 2 else None, OTHER_TEXT),
}


def nested_case(outer_arms, inner_arms, variant):
    inner_else, outer_else = NESTED_VARIANTS[variant]
    parts = ["CASE a"]
    for outer in shuffled_keys(outer_arms, outer_arms):
        inner = ["CASE b"]
        for key in shuffled_keys(inner_arms, outer * 1000 + inner_arms):
            inner.append(f"WHEN {key} THEN 'v{outer}_{key}'")
        if inner_else(outer):
            inner.append(f"ELSE {inner_else(outer)}")
        inner.append("END")
        parts.append(f"WHEN {outer} THEN {' '.join(inner)}")
    if outer_else:
        parts.append(f"ELSE {outer_else}")
    parts.append("END")
    return " ".join(parts)


def nested_query(outer_arms, inner_arms, variant):
    return f"SELECT count(*), {aggregate('text', nested_case(outer_arms, inner_arms, variant))} FROM t;\n"


def parse_nested(text):
    """'100x100' -> (100, 100)."""
    outer, inner = text.lower().split("x")
    return int(outer), int(inner)


# The same lookup tables read through a LEFT JOIN, written by hand beside the engine's scalar
# subqueries to compare the two forms.

def flat_join_script(rewritten, column, otherwise):
    """The rewritten script with its query read through a LEFT JOIN of the same table instead."""
    value = f"CASE WHEN c.quillet_k IS NULL THEN {otherwise} ELSE c.quillet_v END" if otherwise else "c.quillet_v"
    return replace_query(rewritten, value, f"t LEFT JOIN quillet_case_1 c ON c.quillet_k = t.{column}")


def nested_join_script(rewritten, outer_else):
    if "quillet_case_2" in rewritten:
        value = ("CASE WHEN c.quillet_k IS NOT NULL THEN c.quillet_v WHEN d.quillet_k IS NOT NULL THEN d.quillet_v "
                 f"ELSE {outer_else or 'NULL'} END")
        source = ("t LEFT JOIN quillet_case_1 c ON c.quillet_k = t.a AND c.quillet_k2 = t.b "
                  "LEFT JOIN quillet_case_2 d ON d.quillet_k = t.a")
    else:
        value = f"CASE WHEN c.quillet_k IS NULL THEN {outer_else} ELSE c.quillet_v END" if outer_else else "c.quillet_v"
        source = "t LEFT JOIN quillet_case_1 c ON c.quillet_k = t.a AND c.quillet_k2 = t.b"
    return replace_query(rewritten, value, source)


def replace_query(rewritten, value, source):
    """Each statement of a sql-script is one line; the query is the one that reads t."""
    lines = rewritten.splitlines()
    queries = [index for index, line in enumerate(lines) if line.startswith("SELECT count(*), ")]
    if len(queries) != 1:
        raise SystemExit("the rewritten script does not hold one query over t:\n" + rewritten[:2000])
    aggregate = "sum(length(" if "sum(length(" in lines[queries[0]] else "sum("
    closing = "))" if aggregate == "sum(length(" else ")"
    lines[queries[0]] = f"SELECT count(*), {aggregate}{value}{closing} FROM {source};"
    return "\n".join(lines) + "\n"


def parse_args(doc, engine_args=None):
    """The options both CASE benches take; `engine_args(parser)` adds an engine's own."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--sizes", default="100,300,1000,10000", help="comma-separated CASE sizes (default %(default)s)")
    parser.add_argument("--nested", default="1000x10", help="outer x inner arms of the nested CASE, or '' for none")
    parser.add_argument("--runs", type=int, default=3, help="runs per script, median taken (default 3)")
    add_binary_args(parser)
    if engine_args:
        engine_args(parser)
    args = parser.parse_args()
    args.sizes = [int(size) for size in args.sizes.split(",") if size]
    args.nested = parse_nested(args.nested) if args.nested else None
    return args


def each_case(sizes, nested, bench):
    """Calls bench(label, rule, sql, extra_args, join_script) for every variant of each flat CASE
    size, then of the nested CASE."""
    for size in sizes:
        extra = ["--min-in-list-items", str(size)] if size < DEFAULT_THRESHOLD else []
        note = f" (--min-in-list-items {size})" if extra else ""
        for variant, (_, otherwise) in FLAT_VARIANTS.items():
            def join(script, size=size, otherwise=otherwise):
                return flat_join_script(script, f"c{size}", otherwise)

            bench(f"CASE {size:,} arms, {variant}{note}", "case_to_temp_table", flat_query(size, variant), extra, join)
    if nested:
        outer, inner = nested
        # The nested rule counts the arms a row meets, the outer and one inner CASE's.
        extra = ["--min-in-list-items", str(outer + inner)] if outer + inner < DEFAULT_THRESHOLD else []
        note = f" (--min-in-list-items {outer + inner})" if extra else ""
        for variant, (_, outer_else) in NESTED_VARIANTS.items():
            bench(f"nested {outer} x {inner} arms, {variant}{note}", "nested_case_to_temp_table",
                  nested_query(outer, inner, variant), extra,
                  lambda script, outer_else=outer_else: nested_join_script(script, outer_else))


def print_timings(title, columns, rows, runs, show_result=str):
    """One line per case: the original's seconds, then each other form's with its ratio to it."""
    print(f"\n{title}, median of {runs} runs")
    header = f"  {'':<84}{columns[0] + ' s':>18}"
    for column in columns[1:]:
        header += f"{column + ' s':>20}{'ratio':>7}"
    print(header + "  same result")
    for label, timed, same, result in rows:
        line = f"  {label:<84}"
        for index, (seconds, count, _) in enumerate(timed):
            line += f"{seconds:>12.3f}{runs_note(count, runs):>8}"
            if index > 0:
                line += f"{seconds / timed[0][0]:>7.2f}"
        print(line + f"  {'yes' if same else 'NO'} {show_result(result)}")
