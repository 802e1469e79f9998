"""Runs the built programs as a user would, with an environment built from scratch."""

import os
import pty
import select
import shutil
import subprocess
import tempfile
import unittest

QUILLET = os.environ.get("QUILLET_BIN", "quillet")


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def base_environment(**extra):
    """Only what the test gives: no inherited QUILLET_*, HOME, XDG_CONFIG_HOME, APPDATA or NO_COLOR."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra)
    return env


def run(args, env, stdin=b"", preexec_fn=None):
    completed = subprocess.run(
        [QUILLET, *args],
        input=stdin,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=preexec_fn,
        timeout=60,
    )
    return Result(completed.returncode, completed.stdout, completed.stderr)


def run_on_terminal(args, env):
    """Runs with standard output and standard error on one pseudo-terminal; returns status and bytes."""
    leader, follower = pty.openpty()
    # Keep the terminal from turning "\n" into "\r\n" so the bytes compare as written.
    import termios

    attributes = termios.tcgetattr(follower)
    attributes[1] &= ~termios.OPOST
    termios.tcsetattr(follower, termios.TCSANOW, attributes)
    process = subprocess.Popen(
        [QUILLET, *args], stdin=subprocess.DEVNULL, stdout=follower, stderr=follower, env=env
    )
    os.close(follower)
    output = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(leader, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
    os.close(leader)
    return process.wait(timeout=30), output


class TempConfigCase(unittest.TestCase):
    """Gives each test a fresh directory and an environment whose config file lives in it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillet-e2e-")
        self.config_path = os.path.join(self.dir, "config.json")
        self.env = self.config_env()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def config_env(self, **extra):
        """A fresh environment whose config file is this test's, plus `extra`."""
        return base_environment(QUILLET_CONFIG_PATH=self.config_path, **extra)

    def write_config(self, content):
        """Gives the config file these bytes; None removes it."""
        if content is None:
            if os.path.exists(self.config_path):
                os.unlink(self.config_path)
            return
        with open(self.config_path, "wb") as f:
            f.write(content)

    def saved_config(self):
        """The config file's bytes, or None when there is none."""
        try:
            with open(self.config_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def quillet(self, *args, stdin=b"", env=None, **kwargs):
        return run(list(args), env if env is not None else self.env, stdin=stdin, **kwargs)

    def assertReport(self, result, message_line, status=1):
        """A failure: the one report line on standard error, nothing on standard output."""
        self.assertEqual(result.stdout, b"", result)
        self.assertEqual(result.stderr.decode(), "Error: " + message_line + "\n", result)
        self.assertEqual(result.status, status, result)
