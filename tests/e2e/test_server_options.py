"""quillet-server's options from a config file and the environment, and its manual page, all
from the one options table that --help prints."""

import http.client
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from server_process import SERVER

MANUAL = os.path.join(os.environ.get("QUILLET_DOCS_DIR", "share"), "man", "man1", "quillet-server.1")


def help_options():
    text = subprocess.run([SERVER, "--help"], capture_output=True, check=True, timeout=60).stdout.decode()
    return text, re.findall(r"^  --([a-z-]+) ", text, re.MULTILINE)


class ConfigFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillet-server-config-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.config = os.path.join(self.dir, "server.toml")

    def write(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def start_failure(self, *args, env=None):
        result = subprocess.run([SERVER, "--data-dir", self.dir, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60,
                                env={"PATH": "/usr/bin:/bin", "HOME": self.dir, **(env or {})})
        self.assertEqual(result.returncode, 1, result)
        return result.stderr.decode()

    def test_file_then_environment_then_flags(self):
        self.write('# a small server\nmax-small-body-bytes = 10\nmetrics = "off"\n')
        cases = [
            ("the file", {}, (), 413, 404),
            ("the environment over the file", {"QUILLET_SERVER_MAX_SMALL_BODY_BYTES": "4096",
                                               "QUILLET_SERVER_METRICS": "on"}, (), 201, 200),
            ("a flag over the environment", {"QUILLET_SERVER_MAX_SMALL_BODY_BYTES": "4096"},
             ("--max-small-body-bytes", "10"), 413, 404),
        ]
        for name, env, args, bootstrap, metrics in cases:
            with self.subTest(name):
                self.check(env, args, bootstrap, metrics)

    def check(self, env, args, bootstrap, metrics):
        process = subprocess.Popen(
            [SERVER, "--listen", "127.0.0.1:0", "--data-dir", self.dir, *args],
            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env={"PATH": "/usr/bin:/bin", "HOME": self.dir, "QUILLET_SERVER_CONFIG": self.config, **env})
        try:
            first = process.stderr.readline().decode()
            self.assertTrue(first.startswith("listening on "), first)
            port = int(first.split()[2].rsplit(":", 1)[1])
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("POST", "/v1/auth/bootstrap", body=b"{}" + b" " * 20)
            self.assertEqual(connection.getresponse().status, bootstrap)
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("GET", "/metrics")
            self.assertEqual(connection.getresponse().status, metrics)
            connection.close()
        finally:
            process.terminate()
            process.stderr.read()
            self.assertEqual(process.wait(timeout=30), 0)
            process.stderr.close()

    def test_errors_name_the_file_line_and_key(self):
        cases = [
            ("unknown key", "metrics = \"on\"\nlisten-port = 1\n", f"{self.config}:2: unknown key 'listen-port'"),
            ("wrong type", "max-connections = \"many\"\n",
             f"{self.config}:1: key 'max-connections': expected an integer"),
            ("bad value", "\nauth = \"maybe\"\n",
             f"{self.config}:2: invalid value 'maybe' for key 'auth': expected open or required"),
            ("not TOML", "auth = \"open\n", f"{self.config}:1: "),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                self.write(text)
                stderr = self.start_failure("--config", self.config)
                self.assertTrue(stderr.startswith("quillet-server: " + error), stderr)
        self.assertIn("cannot read the config file " + self.config + ".absent",
                      self.start_failure("--config", self.config + ".absent"))
        self.assertIn("invalid value 'x' for QUILLET_SERVER_WORKERS",
                      self.start_failure(env={"QUILLET_SERVER_WORKERS": "x"}))


class Manual(unittest.TestCase):
    def test_help_and_manual_show_the_same_options(self):
        text, options = help_options()
        self.assertIn("config", options)
        self.assertIn("tls-cert", options)
        rendered = subprocess.run(["man", "--warnings", "-l", MANUAL], capture_output=True, timeout=60,
                                  env={"PATH": "/usr/bin:/bin", "MANWIDTH": "80", "LANG": "C.UTF-8",
                                       "MANPAGER": "cat", "PAGER": "cat"})
        self.assertEqual(rendered.returncode, 0, rendered)
        self.assertEqual(rendered.stderr, b"")
        page = rendered.stdout.decode()
        documented = re.findall(r"^ {7}--([a-z-]+) ", page, re.MULTILINE)
        self.assertEqual(documented, options)
        for option in options:
            self.assertIn("QUILLET_SERVER_" + option.upper().replace("-", "_"), page)


if __name__ == "__main__":
    unittest.main()
