"""Runs a command and prints its wall time in seconds and its peak resident set size in bytes on
the last line of stderr.

A benchmark process that holds large test data cannot measure its children itself: a forked child
starts with the parent's resident pages counted as its own. This small process can.
"""

import os
import sys
import time

start = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
elapsed = time.perf_counter() - start
sys.stderr.write(f"\nmeasured {elapsed} {usage.ru_maxrss * 1024}\n")
sys.exit(os.waitstatus_to_exitcode(status))
