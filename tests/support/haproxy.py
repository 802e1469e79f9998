"""A throw-away HAProxy in front of several servers on loopback, for tests of more than one instance.

    sys.path.insert(0, <repository>/tests/support)
    from haproxy import HAProxy

    with HAProxy({"a": 8081, "b": 8082}) as lb:
        lb.url                    # http://127.0.0.1:<port>
        lb.states()               # {"a": "UP", "b": "UP"}, from its stats socket
        lb.wait_for_state("a", "DOWN")

It balances round robin in HTTP mode over the named loopback ports, checks each with `GET
/healthz` every CHECK_INTERVAL_MS (down after two failed checks, up again after one good one), and
names the server that answered in SERVED_BY_HEADER. A connection a server refuses is retried on
another (`retry-on conn-failure`, `option redispatch`), so a killed server costs no request once
its connections are gone; a request already sent to it is not replayed, since it may have been
carried out. `start` returns once every server has passed a check.

Everything lives in a temporary directory (configuration, stats socket, log). As root it runs as
the `haproxy` user. It is stopped and the directory removed when the `with` block ends, at
interpreter exit, and by a watcher process if the test process is killed. A balancer that does not
start, a server that fails its check, or one not UP within START_TIMEOUT seconds raises HAProxyError
with haproxy's log: a test that needs it fails, never skips.
"""

import atexit
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

from throwaway import Watcher, stop_process

BINARY = "haproxy"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0
CHECK_INTERVAL_MS = 100
SERVED_BY_HEADER = "x-served-by"
BACKEND = "instances"


class HAProxyError(RuntimeError):
    pass


def free_port():
    """A loopback port free now, for a balancer whose address must be known before it starts."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _config(directory, port, servers, check_path):
    lines = [
        "global",
        "    log stderr format raw local0 info",
        f"    stats socket {directory}/stats.sock mode 600 level admin",
        "defaults",
        "    mode http",
        "    log global",
        "    option httplog",
        "    timeout connect 2s",
        "    timeout client 120s",
        "    timeout server 120s",
        "    retries 3",
        "    option redispatch 1",
        "    retry-on conn-failure",
        "frontend balancer",
        f"    bind 127.0.0.1:{port}",
        f"    default_backend {BACKEND}",
        f"backend {BACKEND}",
        "    balance roundrobin",
        f"    option httpchk GET {check_path}",
        "    http-check expect status 200",
        f"    default-server check inter {CHECK_INTERVAL_MS} fastinter {CHECK_INTERVAL_MS} "
        f"downinter {CHECK_INTERVAL_MS} fall 2 rise 1",
        f"    http-response set-header {SERVED_BY_HEADER} %s",
    ]
    lines += [f"    server {name} 127.0.0.1:{server_port}" for name, server_port in servers.items()]
    return "\n".join(lines) + "\n"


def _tail(path, limit=4000):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            return f.read().decode(errors="replace")
    except OSError as error:
        return f"({path}: {error.strerror})"


class HAProxy:
    """One haproxy in a temporary directory; see the module's description."""

    def __init__(self, servers, port=None, check_path="/healthz"):
        self.servers = dict(servers)
        self.port = port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.check_path = check_path
        self.directory = None
        self.process = None
        self._watcher = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self.process is not None:
            return self
        self.directory = tempfile.mkdtemp(prefix="quillet-haproxy-")
        atexit.register(self.stop)
        self._watcher = Watcher(self.directory, STOP_TIMEOUT)
        try:
            self._launch()
        except BaseException:
            self.stop()
            raise
        return self

    def _launch(self):
        config = os.path.join(self.directory, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(_config(self.directory, self.port, self.servers, self.check_path))
        as_user = {}
        if os.geteuid() == 0:
            try:
                account = pwd.getpwnam("haproxy")
            except KeyError:
                raise HAProxyError("running as root and there is no haproxy user to run it as")
            for name in os.listdir(self.directory) + [""]:
                os.chown(os.path.join(self.directory, name), account.pw_uid, account.pw_gid)
            as_user = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
        self.log = os.path.join(self.directory, "haproxy.log")
        with open(self.log, "wb") as log:
            try:
                # -db: in the foreground, so that this process is the one to stop.
                self.process = subprocess.Popen(
                    [BINARY, "-db", "-f", config], cwd=self.directory, stdin=subprocess.DEVNULL, stdout=log,
                    stderr=log, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.directory},
                    **as_user)
            except OSError as error:
                raise HAProxyError(f"cannot run {BINARY} (scripts/setup.sh installs it): {error}")
        self._watcher.watch(self.process.pid)
        failure = self._wait_ready()
        if failure is not None:
            raise HAProxyError(f"HAProxy did not start: {failure}\n--- its log ends:\n{_tail(self.log)}")

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        seen = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return f"{BINARY} exited with status {self.process.returncode}"
            try:
                seen = self._servers()
            except OSError:
                seen = None
            if seen is not None:
                # A server counts from its first good check: before it, haproxy shows it UP unchecked.
                if all(seen.get(name, {}).get("check_status") == "L7OK" and seen[name]["status"] == "UP"
                       for name in self.servers):
                    return None
                failed = [f"{name} is {fields['status']} ({fields['check_status']})" for name, fields in seen.items()
                          if fields["status"] == "DOWN" and fields["check_status"] not in ("", "INI")]
                if failed:
                    return f"its health check of {self.check_path} failed: " + ", ".join(failed)
            time.sleep(0.05)
        return f"not every server UP within {START_TIMEOUT:.0f} s"

    def command(self, line):
        """One command on the stats socket; its answer as text."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.directory, "stats.sock"))
            s.sendall(line.encode() + b"\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        return answer.decode()

    def _servers(self):
        """Each server's row of `show stat`, as a dict of its fields."""
        rows = self.command("show stat").splitlines()
        header = rows[0].lstrip("# ").split(",")
        servers = {}
        for row in rows[1:]:
            fields = dict(zip(header, row.split(",")))
            if fields.get("pxname") == BACKEND and fields.get("svname") in self.servers:
                servers[fields["svname"]] = fields
        return servers

    def states(self):
        """Each server's state as the stats socket shows it: UP, DOWN, or a transition such as "UP 1/2"."""
        return {name: fields["status"] for name, fields in self._servers().items()}

    def wait_for_state(self, name, state, timeout=30):
        """Polls the stats socket until server `name` is in `state`; raises with the log if it is not."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            seen = self.states().get(name)
            if seen == state:
                return
            time.sleep(0.05)
        raise HAProxyError(f"server {name} not {state} within {timeout} s (it is {seen})\n"
                           f"--- the log ends:\n{_tail(self.log)}")

    def stop(self):
        """Stops haproxy and removes its directory; safe to call more than once."""
        process, self.process = self.process, None
        stop_process(process, STOP_TIMEOUT)
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        if self._watcher is not None:
            self._watcher.done()
            self._watcher = None
