#!/usr/bin/env python3
"""`quillet rewrite` of a large SQL file against a loopback server that answers at once with a canned
answer, beside the pipeline a user would otherwise write (jq builds the body, curl posts it, jq prints
the answer), and beside curl alone uploading the same body.

Usage: bench/rewrite_upload.py [path/to/quillet] [mebibytes]   (default build/release/quillet, 64)
"""

import json
import os
import sys
import tempfile

from bench_lib import CannedServer, measure, table

quillet = sys.argv[1] if len(sys.argv) > 1 else "build/release/quillet"
mebibytes = int(sys.argv[2]) if len(sys.argv) > 2 else 64
runs = 3


def insert_script(size):
    row = "(123456, 'O''Brien \"the\" \\ caf\u00e9', 3.25, NULL)"
    rows = ",\n".join([row] * (size // (len(row.encode()) + 2)))
    return ("INSERT INTO people (id, name, score, note) VALUES\n" + rows + ";\n").encode()


with tempfile.TemporaryDirectory() as work:
    sql_path = os.path.join(work, "big.sql")
    sql = insert_script(mebibytes * 2**20)
    with open(sql_path, "wb") as f:
        f.write(sql)
    body_path = os.path.join(work, "body.json")
    with open(body_path, "w") as f:
        f.write(json.dumps({"sql": sql.decode()}))
    del sql
    env_free = ["env", "-i", "QUILLET_CONFIG_PATH=" + os.path.join(work, "config.json")]
    size = os.path.getsize(sql_path)
    print(f"quillet: {quillet}; SQL file of {size / 2**20:.0f} MiB; median of {runs} runs\n")

    answer = json.dumps({"statements": [{"role": "query", "sql": "SELECT 1"}], "bytes_in": size}).encode()
    with CannedServer(answer) as server:
        url = server.url + "/v1/rewrite?format=json"
        pipeline = (f"jq -Rs '{{sql: .}}' {sql_path} | curl -s -X POST -H 'content-type: application/json' "
                    f"--data-binary @- '{url}' | jq -S .")
        rows = [
            ("jq -Rs | curl | jq -S .", *measure(pipeline, runs, shell=True)),
            ("quillet rewrite --format json",
             *measure(env_free + [quillet, "rewrite", "--server-url", server.url, "--file", sql_path], runs)),
        ]
        table("--format json", rows, size=size)

    with CannedServer(b"SELECT 1;\n", content_type="text/plain; charset=utf-8") as server:
        url = server.url + "/v1/rewrite?format=sql_script"
        rows = [
            ("curl --data-binary @body.json (body prebuilt)",
             *measure(["curl", "-s", "-X", "POST", "-H", "content-type: application/json",
                       "--data-binary", "@" + body_path, url], runs)),
            ("quillet rewrite --format sql-script",
             *measure(env_free + [quillet, "rewrite", "--server-url", server.url, "--file", sql_path,
                                  "--format", "sql-script"], runs)),
        ]
        table("--format sql-script", rows, size=size)
