#!/usr/bin/env python3
"""Reading and printing a large JSON answer: `quillet rewrite --format json` against a loopback
server that returns the document at once, beside `jq -S .` on the same document read from a file.

Usage: bench/json_output.py [path/to/quillet] [megabytes]   (default build/release/quillet, 100)
"""

import json
import os
import random
import sys
import tempfile

from bench_lib import CannedServer, measure, table

quillet = sys.argv[1] if len(sys.argv) > 1 else "build/release/quillet"
megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
runs = 3


def sql_strings(size):
    """An answer made of long SQL texts, as a rewrite of a huge script returns."""
    values = ",".join(str(i) for i in range(20000))
    statement = {"role": "setup", "sql": f"INSERT INTO quillet_in_1 (v) VALUES ({values});\n\t-- \"chunk\""}
    count = size // len(json.dumps(statement)) + 1
    return json.dumps({"statements": [statement] * count, "bytes_in": size}).encode()


def small_objects(size, keys_in_order=True):
    """An answer made of many small objects with mixed member types."""
    rng = random.Random(7)
    items = []
    total = 0
    while total < size:
        item = {"id": rng.randrange(1 << 40), "name": f"dest-{rng.randrange(10**6)}", "ok": rng.random() < 0.5,
                "ratio": round(rng.random(), 6), "tags": ["a", "b\u00e9"], "z": None}
        items.append(item if keys_in_order else dict(reversed(item.items())))
        total += 110
    return json.dumps(items).encode()


def small_objects_out_of_order(size):
    """The same with every object's keys in reverse order: each one is reordered."""
    return small_objects(size, keys_in_order=False)


with tempfile.TemporaryDirectory() as work:
    print(f"quillet: {quillet}; documents of about {megabytes} MB; median of {runs} runs\n")
    shapes = (("SQL strings", sql_strings), ("small objects", small_objects),
              ("small objects, keys out of order", small_objects_out_of_order))
    for name, make in shapes:
        document = make(megabytes * 10**6)
        path = os.path.join(work, "answer.json")
        with open(path, "wb") as f:
            f.write(document)
        env_free = ["env", "-i", "QUILLET_CONFIG_PATH=" + os.path.join(work, "config.json")]
        with CannedServer(document) as server:
            rows = [
                ("jq -S . (from a file)", *measure(["jq", "-S", ".", path], runs)),
                ("quillet rewrite --format json (over HTTP)",
                 *measure(env_free + [quillet, "rewrite", "--server-url", server.url, "--file", "/dev/null"], runs)),
            ]
        table(f"{name}: {len(document) / 1e6:.0f} MB", rows, size=len(document))
        (_, jq_seconds, _), (_, seconds, peak) = rows
        print(f"  quillet: {jq_seconds / seconds:.1f}x the speed of jq, peak RSS {peak / len(document):.2f}x the answer\n")
