"""A scripted HTTP service: answers each request with the next queued answer and records what it got;
and a service that never answers."""

import gzip
import http.server
import os
import socket
import ssl
import subprocess
import threading


class Answer:
    """`cut_after`: announce the whole body but send only that many bytes of it, then hang up."""

    def __init__(self, status=200, body=b"", headers=None, gzip_body=False, cut_after=None):
        self.cut_after = cut_after
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = list(headers or [])
        if gzip_body:
            self.body = gzip.compress(self.body)
            self.headers.append(("Content-Encoding", "gzip"))


class Received:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target          # the raw request target, exactly as sent
        self.headers = headers        # list of (name, value) in the order sent
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        service = self.server.service
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        service.received.append(Received(self.command, self.path, list(self.headers.items()), body))
        answer = service.answers.pop(0) if service.answers else Answer(500, b"no answer queued")
        # send_response_only: no Server or Date header, and the reason phrase is ours to spoil.
        self.send_response_only(answer.status, "Whatever The Server Says")
        for name, value in answer.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if answer.cut_after is None:
            self.wfile.write(answer.body)
        else:
            self.wfile.write(answer.body[:answer.cut_after])
            self.close_connection = True

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = _serve

    def log_message(self, *args):
        pass


class FakeService:
    """Use as a context manager; `url` is its base URL."""

    def __init__(self, tls_context=None):
        self.answers = []
        self.received = []
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.service = self
        self._scheme = "http"
        if tls_context is not None:
            self._server.socket = tls_context.wrap_socket(self._server.socket, server_side=True)
            self._scheme = "https"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def port(self):
        return self._server.server_address[1]

    def url_for(self, host):
        return f"{self._scheme}://{host}:{self.port}"

    @property
    def url(self):
        return self.url_for("127.0.0.1")

    def queue(self, *answers):
        self.answers.extend(answers)
        return self

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


def make_test_pki(directory):
    """A test certificate authority and a server certificate for the names localhost and quillet.test
    (not for the address 127.0.0.1, so that connecting by address is a host-name mismatch).

    Returns (ca_file, server_cert, server_key, untrusted_cert, untrusted_key).
    """
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=quillet test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,DNS:quillet.test\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    # Self-signed, trusted by nobody.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rogue.key", "-out", "rogue.pem",
            "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,DNS:quillet.test")
    path = lambda name: os.path.join(directory, name)
    return path("ca.pem"), path("server.pem"), path("server.key"), path("rogue.pem"), path("rogue.key")


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class TunnelProxy:
    """An http proxy that answers CONNECT for any host by tunnelling to 127.0.0.1 at the asked port,
    and records each CONNECT request line and its headers."""

    def __init__(self):
        import socket
        self.requests = []
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}"

    def _serve(self):
        import socket
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    break
                head += chunk
            lines = head.decode("latin-1").split("\r\n")
            self.requests.append(lines)
            port = int(lines[0].split()[1].rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(1)
            except OSError:
                pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._listener.close()


class SilentService:
    """Accepts connections and reads what comes, but never answers: an upstream whose queries never
    end. `requests` holds the first bytes of each connection, in the order they were accepted."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._connections = []
        self.requests = []
        self._changed = threading.Condition()
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}"

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._changed:
                self._connections.append(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        received = b""
        try:
            while b"\r\n\r\n" not in received:
                piece = connection.recv(65536)
                if not piece:
                    break
                received += piece
            # The head and whatever of the body came with it or right after.
            connection.settimeout(0.5)
            try:
                received += connection.recv(65536)
            except OSError:
                pass
        except OSError:
            pass
        with self._changed:
            self.requests.append(received)
            self._changed.notify_all()

    def wait_for(self, count, timeout=30):
        """Waits until `count` requests have come; false if they did not within `timeout`."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self.requests) >= count, timeout)

    def drop_connections(self):
        """Closes every connection accepted so far and forgets their requests; new ones are still
        accepted."""
        with self._changed:
            connections, self._connections = self._connections, []
            self.requests = []
        for connection in connections:
            try:
                connection.close()
            except OSError:
                pass

    def close(self):
        self._listener.close()
        for connection in self._connections:
            try:
                connection.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
