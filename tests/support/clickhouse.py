"""A throw-away ClickHouse server for tests: the one every Python test that needs ClickHouse starts.

    sys.path.insert(0, <repository>/tests/support)
    from clickhouse import ClickHouse

    with ClickHouse() as ch:
        status, body = ch.query("SELECT 1")
        status, body = ch.query("INSERT INTO t FORMAT TSV", data=b"1\\n2\\n")
        status, body = ch.query("SELECT * FROM tmp", params={"session_id": "s1"})

The server runs the installed clickhouse-server with copies of the installed config.xml and
users.xml in a temporary directory that holds everything it writes; it listens on free ports on
127.0.0.1 only and accepts connections from 127.0.0.1 only. As root it runs as the `clickhouse`
user. It is stopped and its directory removed when the `with` block ends, when the interpreter
exits, and, through a watcher process, when the test process is killed. A server that does not
answer /ping within START_TIMEOUT seconds raises ClickHouseError with the end of its log: tests that
need ClickHouse fail without it, they never skip.

Users:
- `default`, no password, full rights (what `query` uses unless told otherwise);
- PASSWORD_USER (`quillet_password`) with the random password in `ch.password`, for tests that
  pass credentials through;
- `readonly`, no password, readonly=1: it may read but cannot change settings per query;
- LIMITED_USER (`limited`), no password, allowed only the database `pub` (and `system`): 18.16
  has no GRANT, so this is how a user is kept from a database's tables.
"""

import atexit
import hashlib
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

from throwaway import Watcher, stop_process

SERVER = "clickhouse-server"
CONFIG_DIR = "/etc/clickhouse-server"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 20.0
PASSWORD_USER = "quillet_password"
READONLY_USER = "readonly"
LIMITED_USER = "limited"
LIMITED_DATABASE = "pub"


class ClickHouseError(RuntimeError):
    pass


def _free_ports(count):
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _set(root, tag, text):
    element = root.find(tag)
    if element is None:
        element = ET.SubElement(root, tag)
    element.text = text


def _server_config(directory, ports):
    tree = ET.parse(os.path.join(CONFIG_DIR, "config.xml"))
    root = tree.getroot()
    moved = {"/var/lib/clickhouse/": directory + "/data/", "/var/log/clickhouse-server/": directory + "/log/"}
    for element in root.iter():
        text = (element.text or "").strip()
        for old, new in moved.items():
            if text.startswith(old):
                element.text = new + text[len(old):]
    for tag in ("https_port", "tcp_port_secure", "mysql_port", "listen_host"):
        for element in root.findall(tag):
            root.remove(element)
    http, tcp, interserver = ports
    _set(root, "http_port", str(http))
    _set(root, "tcp_port", str(tcp))
    _set(root, "interserver_http_port", str(interserver))
    _set(root, "interserver_http_host", "127.0.0.1")
    _set(root, "listen_host", "127.0.0.1")
    _set(root, "users_config", directory + "/users.xml")
    # Substitutions come from an empty file of its own, not /etc/metrika.xml.
    _set(root, "include_from", directory + "/metrika.xml")
    # A quick stop: the server otherwise waits for queries in flight for up to the default 15 s.
    _set(root, "shutdown_wait_unfinished", "1")
    return tree


def _users_config(password):
    tree = ET.parse(os.path.join(CONFIG_DIR, "users.xml"))
    root = tree.getroot()
    users = root.find("users")
    if users is None or users.find("default") is None or users.find(READONLY_USER) is None:
        raise ClickHouseError(f"{CONFIG_DIR}/users.xml has no default and readonly users to copy")
    added = ET.SubElement(users, PASSWORD_USER)
    _set(added, "password_sha256_hex", hashlib.sha256(password.encode()).hexdigest())
    ET.SubElement(added, "networks")
    _set(added, "profile", "default")
    _set(added, "quota", "default")
    limited = ET.SubElement(users, LIMITED_USER)
    _set(limited, "password", "")
    ET.SubElement(limited, "networks")
    _set(limited, "profile", "default")
    _set(limited, "quota", "default")
    ET.SubElement(ET.SubElement(limited, "allow_databases"), "database").text = LIMITED_DATABASE
    for user in users:
        networks = user.find("networks")
        if networks is None:
            networks = ET.SubElement(user, "networks")
        networks.clear()
        networks.attrib.clear()
        ET.SubElement(networks, "ip").text = "127.0.0.1"
    return tree


def _tail(path, limit=4000):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            return f.read().decode(errors="replace")
    except OSError as error:
        return f"({path}: {error.strerror})"


class ClickHouse:
    """One clickhouse-server in a temporary directory; see the module's description."""

    def __init__(self):
        self.password = secrets.token_hex(16)
        self.directory = None
        self.process = None
        self._watcher = None
        self.url = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self.process is not None:
            return
        self.directory = tempfile.mkdtemp(prefix="quillet-clickhouse-")
        os.chmod(self.directory, 0o755)
        atexit.register(self.stop)
        self._watcher = Watcher(self.directory, STOP_TIMEOUT)
        try:
            self._launch()
        except BaseException:
            self.stop()
            raise

    def _launch(self):
        # A port taken between choosing it and the server binding it fails the start; another
        # choice of ports then usually works.
        for attempt in range(3):
            ports = _free_ports(3)
            os.makedirs(self.directory + "/log", exist_ok=True)
            os.makedirs(self.directory + "/data", exist_ok=True)
            _server_config(self.directory, ports).write(self.directory + "/config.xml")
            _users_config(self.password).write(self.directory + "/users.xml")
            with open(self.directory + "/metrika.xml", "w") as f:
                f.write("<yandex/>\n")
            as_user = {}
            if os.geteuid() == 0:
                try:
                    account = pwd.getpwnam("clickhouse")
                except KeyError:
                    raise ClickHouseError("running as root and there is no clickhouse user to run the server as")
                for base, dirs, files in os.walk(self.directory):
                    for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                        os.chown(name, account.pw_uid, account.pw_gid)
                as_user = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
            log = self.directory + "/log/clickhouse-server.log"
            with open(self.directory + "/stderr.log", "wb") as stderr:
                try:
                    self.process = subprocess.Popen(
                        [SERVER, "--config-file", self.directory + "/config.xml"],
                        cwd=self.directory, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.directory, "LANG": "C.UTF-8"},
                        **as_user)
                except OSError as error:
                    raise ClickHouseError(f"cannot run {SERVER} (scripts/setup.sh installs it): {error}")
            self._watcher.watch(self.process.pid)
            self.port = ports[0]
            self.url = f"http://127.0.0.1:{self.port}/"
            failure = self._wait_ready()
            if failure is None:
                return
            self._stop_server()
            logs = _tail(log) + _tail(self.directory + "/log/clickhouse-server.err.log") + _tail(
                self.directory + "/stderr.log")
            if "Address already in use" not in logs or attempt == 2:
                raise ClickHouseError(f"ClickHouse did not start: {failure}\n--- its log ends:\n{logs}")

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return f"{SERVER} exited with status {self.process.returncode}"
            try:
                with urllib.request.urlopen(self.url + "ping", timeout=2) as answer:
                    if answer.status == 200:
                        return None
            except (OSError, urllib.error.URLError):
                pass
            time.sleep(0.1)
        return f"no answer to /ping within {START_TIMEOUT:.0f} s"

    def _stop_server(self):
        process, self.process = self.process, None
        stop_process(process, STOP_TIMEOUT)

    def stop(self):
        """Stops the server and removes its directory; safe to call more than once."""
        self._stop_server()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        if self._watcher is not None:
            self._watcher.done()
            self._watcher = None

    def query(self, sql, data=None, params=None, user=None, password=None, headers=None, timeout=60):
        """Runs one query over HTTP and returns (status, body bytes); ClickHouse's errors are returned.

        Without `data` the SQL is the POST body; with it, the SQL goes in the `query` parameter and
        `data` (bytes or str) is the body, as for an INSERT's rows. `params` adds URL parameters
        (session_id, settings, ...). `user`/`password` go as X-ClickHouse-User/X-ClickHouse-Key.
        """
        fields = dict(params or {})
        if data is None:
            body = sql
        else:
            fields["query"] = sql
            body = data
        if isinstance(body, str):
            body = body.encode()
        sent = dict(headers or {})
        if user is not None:
            sent["X-ClickHouse-User"] = user
            sent["X-ClickHouse-Key"] = password or ""
        target = self.url + ("?" + urllib.parse.urlencode(fields) if fields else "")
        request = urllib.request.Request(target, data=body, method="POST", headers=sent)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            with error:
                return error.code, error.read()

    def check(self, sql, data=None, params=None):
        """Like query, but raises ClickHouseError unless the answer is 200; returns the body as text."""
        status, body = self.query(sql, data=data, params=params)
        if status != 200:
            raise ClickHouseError(f"{sql[:200]!r} answered {status}: {body.decode(errors='replace')}")
        return body.decode()
