"""What the throw-away servers of the tests share: a watcher that cleans up after a test process
that died, and a stop that waits.

A watcher runs beside the test process with a pipe for standard input that only the test process
holds. It reads the server's process id (if there is a process), then waits; end of input without
the word "done" means the test process died without stopping the server, so the watcher stops it
(SIGTERM, then SIGKILL after `stop_timeout`) and removes the directory.
"""

import signal
import subprocess
import sys

_WATCHER = r"""
import os, shutil, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_IGN)
directory, stop_timeout = sys.argv[1], float(sys.argv[2])
pid = None
done = False
for line in sys.stdin:
    word = line.strip()
    if word.isdigit():
        pid = int(word)
    elif word == "done":
        done = True
if done:
    sys.exit(0)

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

if pid is not None and alive(pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + stop_timeout
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)
        while alive(pid):
            time.sleep(0.05)
shutil.rmtree(directory, ignore_errors=True)
"""


class Watcher:
    """Cleans `directory` (and the process it is told of) up if the test process dies first."""

    def __init__(self, directory, stop_timeout):
        self._process = subprocess.Popen(
            [sys.executable, "-c", _WATCHER, directory, str(stop_timeout)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True, text=True)

    def watch(self, pid):
        """The server's process, to stop if the test process dies."""
        self._process.stdin.write(f"{pid}\n")
        self._process.stdin.flush()

    def done(self):
        """The test process cleaned up itself: the watcher leaves without doing anything."""
        try:
            self._process.stdin.write("done\n")
            self._process.stdin.close()
        except OSError:
            pass
        self._process.wait()


def stop_process(process, timeout):
    """SIGTERM, then SIGKILL if `process` has not ended within `timeout` seconds."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
