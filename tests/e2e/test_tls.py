"""quillet-server over HTTPS: clients, a reload of the certificate under load, start errors, and
the transport's limits on TLS connections."""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

from clickhouse import ClickHouse  # noqa: E402
from harness import TempConfigCase  # noqa: E402
from server_process import SERVER, Server  # noqa: E402


def make_pki(directory):
    """In `directory`: a certificate authority, two server certificates it signed for 127.0.0.1 and
    localhost with their keys, the first key under a passphrase, and a key file holding no key."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=quillet-server test CA")
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name in ("first", "second"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2", "-extfile", "san.ext")
    # The first key, under a passphrase.
    openssl("pkey", "-in", "first.key", "-out", "encrypted.key", "-aes256", "-passout", "pass:secret")
    with open(os.path.join(directory, "garbage.key"), "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n")


def fingerprint(der):
    return hashlib.sha256(der).hexdigest()


class TlsCase(TempConfigCase):
    @classmethod
    def setUpClass(cls):
        cls.pki_dir = tempfile.mkdtemp(prefix="quillet-server-tls-")
        make_pki(cls.pki_dir)
        cls.context = ssl.create_default_context(cafile=os.path.join(cls.pki_dir, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki_dir, ignore_errors=True)

    def pki(self, name):
        return os.path.join(self.pki_dir, name)

    def certificate(self, name):
        """The fingerprint of a certificate file's certificate."""
        with open(self.pki(name)) as f:
            return fingerprint(ssl.PEM_cert_to_DER_cert(f.read()))

    def start(self, *args, files=("first.pem", "first.key")):
        """A server on copies of the certificate and key, which the test may then replace."""
        self.cert = os.path.join(self.dir, "server.pem")
        self.key = os.path.join(self.dir, "server.key")
        shutil.copy(self.pki(files[0]), self.cert)
        shutil.copy(self.pki(files[1]), self.key)
        server = Server(extra_args=("--tls-cert", self.cert, "--tls-key", self.key, *args))
        self.addCleanup(lambda: server.process.poll() is None and server.stop())
        return server

    def connect(self, server, timeout=30):
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
        return self.context.wrap_socket(raw, server_hostname="127.0.0.1")

    def get(self, connection, path="/healthz"):
        """One request on an open connection; its status line and body."""
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: q\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(4096)
            if not chunk:
                raise ConnectionError("closed before the answer: " + repr(data))
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")][0])
        while len(body) < length:
            body += connection.recv(4096)
        return head.split(b"\r\n")[0].decode(), body


class Clients(TlsCase):
    def test_curl_and_quillet_over_https(self):
        server = self.start()
        self.assertTrue(server.url.startswith("https://127.0.0.1:"), server.url)
        curl = subprocess.run(["curl", "-sS", "-v", "--cacert", self.pki("ca.pem"), server.url + "/healthz"],
                              capture_output=True, timeout=60)
        self.assertEqual(curl.returncode, 0, curl.stderr)
        self.assertIn(b"ALPN: server accepted http/1.1", curl.stderr)
        # Older protocols are refused in the handshake.
        curl = subprocess.run(["curl", "-sS", "--cacert", self.pki("ca.pem"), "--tlsv1.1", "--tls-max", "1.1",
                               server.url + "/healthz"], capture_output=True, timeout=60)
        self.assertNotEqual(curl.returncode, 0)
        # HTTP/1.1 is chosen from what a client offers; a client that offers only others is refused.
        for offered, chosen in ((["h2", "http/1.1"], "http/1.1"), (["h2"], None)):
            context = ssl.create_default_context(cafile=self.pki("ca.pem"))
            context.set_alpn_protocols(offered)
            raw = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            try:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as connection:
                    self.assertEqual(connection.selected_alpn_protocol(), chosen)
            except ssl.SSLError as e:
                self.assertIsNone(chosen, e)
                self.assertRegex(str(e).lower(), "no.application.protocol")
            else:
                self.assertIsNotNone(chosen)
            finally:
                raw.close()
        # Plain HTTP on the TLS port gets no answer.
        curl = subprocess.run(["curl", "-sS", "http://127.0.0.1:%d/healthz" % server.port],
                              capture_output=True, timeout=60)
        self.assertNotEqual(curl.returncode, 0)

        env = self.config_env(SSL_CERT_FILE=self.pki("ca.pem"))
        init = self.quillet("auth", "init", "--server-url", server.url, "--workspace", "tls", "--json", env=env)
        self.assertEqual(init.status, 0, init)
        added = self.quillet("clickhouse", "add", "--name", "ch", "--upstream", "http://10.20.30.40:8123/",
                             "--json", env=env)
        self.assertEqual(added.status, 0, added)
        self.assertTrue(json.loads(added.stdout)["proxy_base_url"].startswith(server.url + "/v1/proxy/clickhouse/"),
                        added)
        # Without the authority the client trusts nothing the server shows.
        untrusting = self.quillet("auth", "init", "--server-url", server.url, "--workspace", "tls2",
                                  env=self.config_env())
        self.assertEqual(untrusting.status, 1, untrusting)
        status, log = server.stop()
        self.assertEqual(status, 0, log)


class Reload(TlsCase):
    def test_sighup_under_load_drops_nothing(self):
        server = self.start()
        server.follow_log()
        failures = []
        done = [0]
        seen = set()
        lock = threading.Lock()
        stop = threading.Event()

        def new_connections():
            while not stop.is_set():
                try:
                    with self.connect(server) as connection:
                        status, _ = self.get(connection)
                        der = connection.getpeercert(binary_form=True)
                    with lock:
                        done[0] += 1
                        seen.add(fingerprint(der))
                        if not status.startswith("HTTP/1.1 200"):
                            failures.append(status)
                except Exception as e:  # every failure is the test's finding
                    with lock:
                        failures.append(repr(e))

        kept = self.connect(server)
        self.addCleanup(kept.close)
        workers = [threading.Thread(target=new_connections) for _ in range(4)]
        for worker in workers:
            worker.start()
        try:
            def wait_for_requests(count):
                for _ in range(3000):
                    with lock:
                        if done[0] >= count:
                            return
                    time.sleep(0.01)
                self.fail("the load did not get going")

            wait_for_requests(20)
            self.assertEqual(self.get(kept)[0], "HTTP/1.1 200 OK")
            # The new pair is in place whole before the signal.
            shutil.copy(self.pki("second.pem"), self.cert + ".new")
            shutil.copy(self.pki("second.key"), self.key + ".new")
            os.replace(self.cert + ".new", self.cert)
            os.replace(self.key + ".new", self.key)
            server.process.send_signal(signal.SIGHUP)
            server.wait_for_log("reloaded the TLS certificate and key")
            with self.connect(server) as connection:
                self.assertEqual(fingerprint(connection.getpeercert(binary_form=True)),
                                 self.certificate("second.pem"))
            # The connection opened before goes on with the pair it started with.
            self.assertEqual(self.get(kept)[0], "HTTP/1.1 200 OK")
            self.assertEqual(fingerprint(kept.getpeercert(binary_form=True)),
                             self.certificate("first.pem"))

            # A key that is not the certificate's: the pair in use stays, and the log says why.
            shutil.copy(self.pki("first.key"), self.key)
            server.process.send_signal(signal.SIGHUP)
            line = server.wait_for_log("kept the TLS certificate and key in use")
            self.assertIn("does not match", line)
            with lock:
                before = done[0]
            wait_for_requests(before + 20)
            with self.connect(server) as connection:
                self.assertEqual(self.get(connection)[0], "HTTP/1.1 200 OK")
        finally:
            stop.set()
            for worker in workers:
                worker.join()
        self.assertEqual(failures, [])
        self.assertEqual(len(seen), 2)
        kept.close()
        status, log = server.stop()
        self.assertEqual(status, 0, log)


class StartErrors(TlsCase):
    def test_a_bad_pair_stops_the_start(self):
        cases = [
            ("mismatched pair", ("first.pem", "second.key"), "does not match the certificate"),
            ("key not a key", ("first.pem", "garbage.key"), "cannot load the TLS key from"),
            ("key under a passphrase", ("first.pem", "encrypted.key"), "cannot load the TLS key from"),
            ("certificate not a certificate", ("garbage.key", "first.key"), "cannot load the TLS certificate from"),
            ("missing certificate", ("absent.pem", "first.key"), "cannot load the TLS certificate from"),
        ]
        for name, (cert, key), error in cases:
            with self.subTest(name):
                result = subprocess.run(
                    [SERVER, "--listen", "127.0.0.1:0", "--data-dir", self.dir,
                     "--tls-cert", self.pki(cert), "--tls-key", self.pki(key)],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                    env={"PATH": "/usr/bin:/bin", "HOME": self.dir})
                self.assertEqual(result.returncode, 1, result)
                self.assertTrue(result.stderr.startswith(b"quillet-server: "), result.stderr)
                self.assertIn(error.encode(), result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)


class Limits(TlsCase):
    """The head timeout bounds a handshake; the idle timeout, the body limit and the connection
    limit hold on TLS connections as on plain ones."""

    def closed(self, connection):
        """Whether the server closed the connection (it sends nothing more first)."""
        try:
            return connection.recv(1) == b""
        except (ssl.SSLError, ConnectionResetError):
            return True

    def test_timeouts(self):
        server = self.start("--head-timeout", "1", "--idle-timeout", "2")
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        partial = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        partial.sendall(b"\x16\x03\x01\x02\x00\x01")  # the start of a ClientHello, never finished
        for connection in (silent, partial):
            self.assertTrue(self.closed(connection))
            connection.close()
        idle = self.connect(server)
        self.assertEqual(self.get(idle)[0], "HTTP/1.1 200 OK")
        self.assertTrue(self.closed(idle))
        idle.close()
        status, log = server.stop()
        self.assertEqual(status, 0, log)

    def test_body_limit_answer_arrives(self):
        server = self.start()
        with self.connect(server) as connection:
            body = b"x" * 200_000
            connection.sendall(b"POST /v1/auth/bootstrap HTTP/1.1\r\nHost: q\r\nContent-Type: application/json\r\n"
                               b"Content-Length: %d\r\n\r\n" % len(body))
            try:
                connection.sendall(body)
            except (ssl.SSLError, BrokenPipeError, ConnectionResetError):
                pass
            answer = b""
            while True:
                try:
                    chunk = connection.recv(4096)
                except ssl.SSLError:
                    break
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
        status, log = server.stop()
        self.assertEqual(status, 0, log)

    def test_connection_limit(self):
        server = self.start("--max-connections", "2")
        held = [self.connect(server) for _ in range(2)]
        for connection in held:
            self.assertEqual(self.get(connection)[0], "HTTP/1.1 200 OK")
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            with self.connect(server) as refused:
                self.get(refused)
        held.pop().close()
        # Once the server has seen the close, there is room again.
        for _ in range(100):
            try:
                with self.connect(server) as connection:
                    if self.get(connection)[0] == "HTTP/1.1 200 OK":
                        break
            except (ssl.SSLError, ConnectionError, OSError):
                time.sleep(0.05)
        else:
            self.fail("no connection taken after one closed")
        for connection in held:
            connection.close()
        status, log = server.stop()
        self.assertEqual(status, 0, log)


class Proxy(TlsCase):
    """Proxied queries stream over the TLS connection, and the connection carries the next request."""

    def test_queries_through_the_proxy_over_https(self):
        with ClickHouse() as clickhouse:
            for sql in ("CREATE TABLE ids (u UInt64) ENGINE = MergeTree ORDER BY u",
                        "INSERT INTO ids SELECT number FROM numbers(100000)"):
                status, body = clickhouse.query(sql)
                self.assertEqual(status, 200, body)
            server = self.start()
            connection = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=120, context=self.context)
            self.addCleanup(connection.close)

            def request(method, path, body, headers):
                connection.request(method, path, body=body, headers=headers)
                response = connection.getresponse()
                return response.status, response.getheader("x-quillet-rewrites"), response.read()

            status, _, body = request("POST", "/v1/auth/bootstrap", b"{}", {})
            self.assertEqual(status, 201, body)
            key = json.loads(body)["api_key"]
            destination = json.dumps({"name": "ch", "upstream_base_url": clickhouse.url, "min_in_list_items": 5})
            status, _, body = request("POST", "/v1/clickhouse/destinations", destination.encode(), {"x-api-key": key})
            self.assertEqual(status, 201, body)
            answer = json.loads(body)
            self.assertTrue(answer["proxy_base_url"].startswith(server.url + "/v1/proxy/clickhouse/"), answer)
            path = answer["proxy_path"]
            ids = ",".join(str(n) for n in range(0, 20000, 2))
            cases = [
                ("a rewritten IN list", f"SELECT count() FROM ids WHERE u IN ({ids})", True, b"10000\n"),
                ("a long answer", "SELECT number FROM numbers(200000)", False,
                 "".join(f"{n}\n" for n in range(200000)).encode()),
            ]
            # Twice over, on the one keep-alive connection.
            for name, sql, rewrites, expected in cases * 2:
                with self.subTest(name):
                    status, got_rewrites, body = request("POST", path, sql.encode(), {"x-api-key": key})
                    self.assertEqual(status, 200, body[:200])
                    self.assertEqual(got_rewrites is not None, rewrites)
                    self.assertEqual(body, expected)
            connection.close()
            status, log = server.stop()
            self.assertEqual(status, 0, log)
            self.assertNotIn(key, log)


if __name__ == "__main__":
    unittest.main()
