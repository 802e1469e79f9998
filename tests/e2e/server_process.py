"""Starting and stopping a real quillet-server for end-to-end tests."""

import http.client
import json
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading

SERVER = os.environ.get("QUILLET_SERVER_BIN", "quillet-server")
MAX_BODY = 4096


class Server:
    """One quillet-server on a free loopback port with its own data directory."""

    def __init__(self, descriptor_limit=None, extra_args=(), extra_env=None):
        self.data_dir = tempfile.mkdtemp(prefix="quillet-server-e2e-")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.data_dir}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra_env or {})
        limit = None
        if descriptor_limit is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))
        self.process = subprocess.Popen(
            [SERVER, "--listen", "127.0.0.1:0", "--data-dir", self.data_dir,
             "--max-body-bytes", str(MAX_BODY), "--max-small-body-bytes", str(MAX_BODY), *extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
            preexec_fn=limit)
        first = self.process.stderr.readline().decode()
        if first.startswith("{"):
            first = json.loads(first)["message"]
        if not first.startswith("listening on "):
            self.process.kill()
            raise RuntimeError("server did not start: " + first)
        self.first_line = first
        self.url = first.split()[2]
        self.port = int(self.url.rsplit(":", 1)[1])
        self._lines = None

    def follow_log(self):
        """Reads the log as it comes, so that a test can wait for a line while the server is busy."""
        self._lines = []
        self._seen = threading.Condition()

        def read():
            for line in self.process.stderr:
                with self._seen:
                    self._lines.append(line.decode())
                    self._seen.notify_all()
        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()

    def wait_for_log(self, text, timeout=30):
        """The first line logged since follow_log that holds `text`."""
        with self._seen:
            found = self._seen.wait_for(
                lambda: next((line for line in self._lines if text in line), None), timeout)
        if found is None:
            raise AssertionError(f"no log line with {text!r} in: {''.join(self._lines)}")
        return found

    def raw(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheader("content-type"), response.read()
        finally:
            connection.close()

    def bootstrap(self, slug):
        """A new workspace's first API key."""
        status, _, body = self.raw("POST", "/v1/auth/bootstrap", json.dumps({"workspace_slug": slug}).encode())
        assert status == 201, body
        return json.loads(body)["api_key"]

    def add_destination(self, key, upstream, **fields):
        """A new ClickHouse destination of the key's workspace, as the service answers it."""
        body = json.dumps({"name": "ch", "upstream_base_url": upstream, **fields}).encode()
        status, _, answer = self.raw("POST", "/v1/clickhouse/destinations", body, headers={"x-api-key": key})
        assert status == 201, answer
        return json.loads(answer)

    def cpu_seconds(self):
        """User and system CPU time the server has used so far, all its threads together."""
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        """SIGTERM; returns the exit status and everything logged after the first line."""
        self.process.send_signal(signal.SIGTERM)
        if self._lines is None:
            log = self.process.stderr.read().decode()
        else:
            self._reader.join(timeout=30)
            log = "".join(self._lines)
        status = self.process.wait(timeout=30)
        self.process.stderr.close()
        shutil.rmtree(self.data_dir, ignore_errors=True)
        return status, log
