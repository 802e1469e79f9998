#!/usr/bin/env python3
"""One small request to a loopback server, process start to exit: quillet beside curl.

Usage: bench/round_trip.py [path/to/quillet]   (default build/release/quillet)
"""

import os
import sys
import tempfile

from bench_lib import CannedServer, measure, table

quillet = sys.argv[1] if len(sys.argv) > 1 else "build/release/quillet"
runs = 200
body = b'{"statements":[]}'

with tempfile.TemporaryDirectory() as work, CannedServer(body) as server:
    sql = os.path.join(work, "q.sql")
    with open(sql, "w") as f:
        f.write("SELECT 1")
    request = os.path.join(work, "body.json")
    with open(request, "w") as f:
        f.write('{"sql":"SELECT 1"}')
    env_free = ["env", "-i", "QUILLET_CONFIG_PATH=" + os.path.join(work, "config.json")]
    rows = [
        ("curl -s (POST the same body)",
         *measure(env_free + ["curl", "-s", "-X", "POST", "-H", "content-type: application/json",
                              "--data-binary", "@" + request, server.url + "/v1/rewrite?format=json"], runs)),
        ("quillet rewrite",
         *measure(env_free + [quillet, "rewrite", "--server-url", server.url, "--file", sql], runs)),
    ]
    print(f"quillet: {quillet}; median of {runs} runs\n")
    table("round trip to a loopback server", rows)
