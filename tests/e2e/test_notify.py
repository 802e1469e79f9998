"""quillet-server tells its service manager when it is ready and when it stops, through the
datagram socket named in NOTIFY_SOCKET (what systemd's Type=notify reads), and says nothing when
no socket is named."""

import os
import socket
import tempfile
import unittest

from server_process import Server


class NotifyTest(unittest.TestCase):
    def test_ready_after_listening_and_stopping_on_sigterm(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "notify")
            receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            receiver.bind(path)
            receiver.settimeout(30)
            server = Server(extra_env={"NOTIFY_SOCKET": path})
            try:
                # Server() returns once the server has printed its address: READY is already sent.
                self.assertIn("READY=1", receiver.recv(4096).decode().split("\n"))
                status, _, _ = server.raw("GET", "/healthz")
                self.assertEqual(status, 200)
            finally:
                code, log = server.stop()
            self.assertEqual(code, 0, log)
            self.assertIn("STOPPING=1", receiver.recv(4096).decode().split("\n"))
            receiver.close()

    def test_without_a_socket_the_server_runs_as_before(self):
        server = Server(extra_env={"NOTIFY_SOCKET": "/nonexistent/notify"})
        try:
            status, _, _ = server.raw("GET", "/healthz")
            self.assertEqual(status, 200)
        finally:
            code, log = server.stop()
        self.assertEqual(code, 0, log)


if __name__ == "__main__":
    unittest.main()
