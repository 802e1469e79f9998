"""The auth commands: what init asks the service, what each command saves, and the status block."""

import http.server
import json
import os
import stat
import threading
import unittest

import fake_service
from fake_service import Answer, FakeService
from harness import TempConfigCase, run_on_terminal

NEXT_STEP = "Run `quillet clickhouse add --name production --upstream https://clickhouse.example.com:8443/`."
HINT = "(use `quillet auth show --reveal` to print it)"
NEW_KEY = "qk_live_0123456789abcdef"


def bootstrap_answer(workspace="acme", key=NEW_KEY, preview="qk_l...cdef", **extra):
    return Answer(200, json.dumps({"workspace_slug": workspace, "api_key": key, "api_key_preview": preview,
                                   **extra}), [("Content-Type", "application/json")])


def custom(message):
    return 'Custom { kind: Other, error: "' + message + '" }'


def status_lines(server_url, server_file, api_key, key_file, workspace=None, next_step=False):
    """The plain status block; `api_key` is everything after "API key: "."""
    lines = ["Quillet auth", "", "Server URL: " + server_url,
             "Saved server URL file: " + (server_file or "not saved"),
             "API key: " + (api_key or "not configured"),
             "Saved API key file: " + (key_file or "not saved")]
    if workspace is not None:
        lines.append("Workspace: " + workspace)
    if next_step:
        lines += ["", "Next", "  " + NEXT_STEP]
    return lines


def saved_text(server_url=None, api_key=None):
    """The config file's exact bytes for these fields."""
    fields = [(name, value) for name, value in (("server_url", server_url), ("api_key", api_key))
              if value is not None]
    body = ",\n".join(f"  {json.dumps(name)}: {json.dumps(value, ensure_ascii=False)}" for name, value in fields)
    return ("{\n" + body + "\n}").encode()


def pretty(members):
    return (json.dumps(members, indent=2, ensure_ascii=False) + "\n").encode()


class AuthCase(TempConfigCase):
    def assertSaved(self, content):
        self.assertEqual(self.saved_config(), content)
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path).st_mode), 0o600)

    def assertLines(self, result, lines):
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertEqual(result.stdout.decode().split("\n"), lines + [""])


class Init(AuthCase):
    def test_request_body_and_headers(self):
        cases = [
            ([], b"{}"),
            (["--workspace", "acme"], b'{"workspace_slug":"acme"}'),
            (["--label", "ci"], b'{"label":"ci"}'),
            (["--label", "my \"ci\"", "--workspace-slug", ""], b'{"workspace_slug":"","label":"my \\"ci\\""}'),
        ]
        for options, body in cases:
            with self.subTest(options=options), FakeService() as service:
                # A configured key must not travel with a request for a new one.
                self.write_config(saved_text(api_key="old-key-1234"))
                service.queue(bootstrap_answer())
                env = dict(self.env, QUILLET_API_KEY="env-key-1234")
                result = self.quillet("auth", "init", "--server-url", service.url + "/", *options, env=env)
                self.assertEqual(result.status, 0, result)
                [received] = service.received
                self.assertEqual((received.method, received.target, received.body),
                                 ("POST", "/v1/auth/bootstrap", body))
                self.assertEqual(received.header("content-type"), "application/json")
                self.assertIsNone(received.header("x-api-key"))
                self.assertIsNone(received.header("x-workspace"))

    def test_prints_the_new_key_once_and_saves_both_fields(self):
        with FakeService() as service:
            service.queue(bootstrap_answer(extra_member={"ignored": True}))
            result = self.quillet("auth", "init", "--server-url", " " + service.url + "// ")
        self.assertLines(result, status_lines(service.url, self.config_path, NEW_KEY, self.config_path,
                                              workspace="acme", next_step=True))
        self.assertSaved(saved_text(service.url, NEW_KEY))

    def test_hidden_alias_and_replaced_file(self):
        # An existing file is replaced whole: unknown members are gone, the mode is owner-only.
        self.write_config(b'{"server_url": "http://old.example", "api_key": "old", "workspace": "w"}')
        os.chmod(self.config_path, 0o644)
        with FakeService() as service:
            service.queue(bootstrap_answer())
            env = dict(self.env, QUILLET_BASE_URL=service.url)
            result = self.quillet("auth", "bootstrap", env=env)
        self.assertEqual(result.status, 0, result)
        self.assertSaved(saved_text(service.url, NEW_KEY))

    def test_default_server_url(self):
        try:
            service = service_on_port(8080)
        except OSError:
            self.skipTest("port 8080 is in use")
        with service:
            service.queue(bootstrap_answer())
            result = self.quillet("auth", "init")
        self.assertEqual(result.status, 0, result)
        self.assertEqual(service.received[0].target, "/v1/auth/bootstrap")
        self.assertEqual(service.received[0].header("host"), "127.0.0.1:8080")
        self.assertSaved(saved_text("http://127.0.0.1:8080", NEW_KEY))

    def test_json_document(self):
        with FakeService() as service:
            service.queue(bootstrap_answer(workspace="ws\x1b[31m"))
            result = self.quillet("auth", "init", "--server-url", service.url, "--json")
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertEqual(result.stdout, pretty({
            "config_path": self.config_path,
            "effective_api_key": NEW_KEY,
            "effective_api_key_configured": True,
            "effective_api_key_preview": "qk_l...cdef",
            "effective_server_url": service.url,
            "next_step": NEXT_STEP,
            "saved_api_key_configured": True,
            "saved_api_key_storage_path": self.config_path,
            "saved_server_url": service.url,
            "saved_server_url_configured": True,
            "saved_server_url_storage_path": self.config_path,
            "workspace_slug": "ws\x1b[31m",
        }))

    def test_environment_key_is_shown_instead_of_the_new_one(self):
        with FakeService() as service:
            service.queue(bootstrap_answer())
            env = dict(self.env, QUILLET_API_KEY="env-key-9999")
            result = self.quillet("auth", "init", "--server-url", service.url, env=env)
        self.assertLines(result, status_lines(service.url, self.config_path, "env-key-9999", self.config_path,
                                              workspace="acme", next_step=True))
        self.assertSaved(saved_text(service.url, NEW_KEY))

    def test_failures_save_nothing(self):
        before = saved_text("http://kept.example", "kept-key")
        decode = 'Http { kind: Decode, url: "{url}/v1/auth/bootstrap", source: Json { message: "'
        cases = [
            ("no preview", Answer(200, '{"workspace_slug":"a","api_key":"k"}'),
             decode + 'missing field `api_key_preview` at line 1 column 36" } }'),
            ("null key", Answer(200, '{"workspace_slug":"a","api_key":null,"api_key_preview":"p"}'),
             decode + 'invalid type: null, expected a string at line 1 column 36" } }'),
            ("key twice", Answer(200, '{"workspace_slug":"a","api_key":"k","api_key":"k","api_key_preview":"p"}'),
             decode + 'duplicate field `api_key` at line 1 column 45" } }'),
            ("trailing text", Answer(200, '{"workspace_slug":"a","api_key":"k","api_key_preview":"p"} x'),
             decode + 'trailing characters at line 1 column 60" } }'),
            ("empty body", Answer(200, ""), decode + 'EOF while parsing a value at line 1 column 0" } }'),
            ("refused", Answer(401, "bad\nrequest", [("Content-Type", "text/plain")]),
             custom("bootstrap auth failed (401 Unauthorized): bad\\nrequest")),
            ("server error, gzip body", Answer(503, "down", gzip_body=True),
             custom("bootstrap auth failed (503 Service Unavailable): down")),
        ]
        for name, answer, message in cases:
            with self.subTest(name), FakeService() as service:
                self.write_config(before)
                service.queue(answer)
                result = self.quillet("auth", "init", "--server-url", service.url)
                self.assertReport(result, message.replace("{url}", service.url))
                self.assertEqual(self.saved_config(), before)

    def test_unusable_or_unreachable_server_saves_nothing(self):
        with FakeService() as service:
            port = service.port
        cases = [
            (["--server-url", "localhost:8080"], custom("server URL must use http or https")),
            (["--server-url", " "], custom("server URL must not be empty")),
            (["--server-url", "127.0.0.1:8080"],
             custom("invalid server URL '127.0.0.1:8080': relative URL without a base")),
            (["--server-url", f"http://127.0.0.1:{port}"], None),  # nothing listens there any more
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = self.quillet("auth", "init", *options)
                if message:
                    self.assertReport(result, message)
                else:
                    self.assertEqual((result.status, result.stdout), (1, b""), result)
                    self.assertTrue(result.stderr.startswith(b"Error: "), result)
                self.assertIsNone(self.saved_config())

    def test_failed_save_prints_nothing(self):
        blocker = os.path.join(self.dir, "file")
        open(blocker, "w").close()
        env = dict(self.env, QUILLET_CONFIG_PATH=os.path.join(blocker, "config.json"))
        with FakeService() as service:
            service.queue(bootstrap_answer())
            result = self.quillet("auth", "init", "--server-url", service.url, env=env)
        self.assertEqual((result.status, result.stdout), (1, b""), result)
        self.assertTrue(result.stderr.startswith(b"Error: Os { code: "), result)
        self.assertEqual(len(service.received), 1)


class Login(AuthCase):
    def test_saves_the_key_and_shows_its_preview(self):
        cases = [
            ("short key", ["--api-key", "k1234567"], {}, None, "k1234567", "********"),
            ("long key with spaces kept", ["--api-key", " abcd-efgh-ijkl "], {}, None, " abcd-efgh-ijkl ",
             " abc...jkl "),
            ("environment key", [], {"QUILLET_API_KEY": "env-key-0001"}, None, "env-key-0001", "env-...0001"),
            ("saved key saved again", [], {}, saved_text(api_key="saved-key-2"), "saved-key-2", "save...ey-2"),
            # The status shows what other commands would use now: the environment's key.
            ("blank option falls to the saved key", ["--api-key", "  "], {"QUILLET_API_KEY": "env-key-0001"},
             saved_text(api_key="saved-key-2"), "saved-key-2", "env-...0001"),
        ]
        for name, options, extra_env, before, key, preview in cases:
            with self.subTest(name):
                self.write_config(before)
                result = self.quillet("auth", "login", *options, env=dict(self.env, **extra_env))
                self.assertLines(result, status_lines("http://127.0.0.1:8080", self.config_path,
                                                      preview + " " + HINT, self.config_path))
                self.assertSaved(saved_text("http://127.0.0.1:8080", key))

    def test_server_url_option_and_alias(self):
        result = self.quillet("auth", "set-api-key", "--api-key", "abcdefghijk", "--server-url",
                              "HTTP://Example.COM:9000/base//", "--json")
        self.assertEqual(result.status, 0, result)
        document = json.loads(result.stdout)
        self.assertEqual(document["effective_server_url"], "HTTP://Example.COM:9000/base")
        self.assertNotIn("effective_api_key", document)
        self.assertSaved(saved_text("HTTP://Example.COM:9000/base", "abcdefghijk"))

    def test_failures_leave_the_file_alone(self):
        missing = custom("missing API key; run `quillet auth init`, pass --api-key, or set QUILLET_API_KEY")
        cases = [
            ("no key, no file", None, [], missing),
            ("no key, server saved", saved_text("http://s.example"), ["--api-key", " "], missing),
            ("bad server", saved_text("http://s.example", "old"), ["--api-key", "new", "--server-url", "ftp://x"],
             custom("server URL must use http or https")),
            ("bad saved server", saved_text("file:///tmp", "old"), [], custom("server URL must use http or https")),
        ]
        for name, before, options, message in cases:
            with self.subTest(name):
                self.write_config(before)
                self.assertReport(self.quillet("auth", "login", *options), message)
                self.assertEqual(self.saved_config(), before)


class Logout(AuthCase):
    def test_what_remains_on_disk(self):
        url = "http://s.example"
        cases = [
            ("both saved", saved_text(url, "key-123456"), saved_text(url), url),
            ("only a key saved", saved_text(api_key="key-123456"), None, None),
            ("nothing saved", None, None, None),
            ("only a server saved", saved_text(url), saved_text(url), url),
        ]
        for name, before, after, server_file in cases:
            with self.subTest(name):
                self.write_config(before)
                result = self.quillet("auth", "logout")
                self.assertLines(result, status_lines(server_file or "http://127.0.0.1:8080",
                                                      server_file and self.config_path, None, None))
                self.assertEqual(self.saved_config(), after)

    def test_after_init_then_twice(self):
        with FakeService() as service:
            service.queue(bootstrap_answer())
            self.assertEqual(self.quillet("auth", "init", "--server-url", service.url).status, 0)
        for _ in range(2):
            result = self.quillet("auth", "logout", "--json")
            self.assertEqual(result.status, 0, result)
            self.assertFalse(json.loads(result.stdout)["saved_api_key_configured"])
            self.assertSaved(saved_text(service.url))

    def test_environment_key_still_shown(self):
        self.write_config(saved_text(api_key="saved-key-1"))
        result = self.quillet("auth", "logout", env=dict(self.env, QUILLET_API_KEY="env-key-0001"))
        self.assertLines(result, status_lines("http://127.0.0.1:8080", None, "env-...0001 " + HINT, None))
        self.assertIsNone(self.saved_config())

    def test_saves_before_failing_on_the_saved_server(self):
        self.write_config(saved_text("ftp://s.example", "key"))
        self.assertReport(self.quillet("auth", "logout"), custom("server URL must use http or https"))
        self.assertSaved(saved_text("ftp://s.example"))


class Show(AuthCase):
    def test_nothing_saved_json(self):
        result = self.quillet("auth", "show", "--json")
        self.assertEqual((result.status, result.stderr), (0, b""), result)
        self.assertEqual(result.stdout, pretty({
            "config_path": self.config_path,
            "effective_api_key_configured": False,
            "effective_api_key_preview": None,
            "effective_server_url": "http://127.0.0.1:8080",
            "saved_api_key_configured": False,
            "saved_server_url": None,
            "saved_server_url_configured": False,
        }))
        self.assertIsNone(self.saved_config())

    def test_reveal_and_environment(self):
        self.write_config(saved_text("http://s.example/", "saved-key-123"))
        with_env = dict(self.env, QUILLET_API_KEY="env-key-0001", QUILLET_SERVER_URL="http://e.example")
        cases = [
            (["--reveal"], self.env, "http://s.example", "saved-key-123"),
            ([], self.env, "http://s.example", "save...-123 " + HINT),
            (["--reveal"], with_env, "http://e.example", "env-key-0001"),
        ]
        for options, env, server_url, api_key in cases:
            with self.subTest(options=options, env=env):
                result = self.quillet("auth", "show", *options, env=env)
                self.assertLines(result, status_lines(server_url, self.config_path, api_key, self.config_path))
        result = self.quillet("auth", "show", "--json")
        document = json.loads(result.stdout)
        for member in ("effective_api_key", "next_step", "workspace_slug"):
            self.assertNotIn(member, document)
        self.assertEqual(self.saved_config(), saved_text("http://s.example/", "saved-key-123"))

    def test_unusable_saved_server_prints_nothing(self):
        self.write_config(saved_text("ftp://s.example", "key"))
        self.assertReport(self.quillet("auth", "show"), custom("server URL must use http or https"))

    def test_control_characters_pass_through_off_a_terminal(self):
        self.write_config(saved_text(api_key="\x1b[2Jkey\x07"))
        result = self.quillet("auth", "show", "--reveal")
        self.assertEqual(result.status, 0, result)
        self.assertIn(b"API key: \x1b[2Jkey\x07\n", result.stdout)


def esc(code, text):
    return f"\x1b[{code}m{text}\x1b[0m"


class Terminal(AuthCase):
    def test_init_in_colour_with_control_characters_made_visible(self):
        with FakeService() as service:
            service.queue(bootstrap_answer(workspace="acme\x1b]0;owned\x07", key="key\x1b[8m-0123456789"))
            status, output = run_on_terminal(["auth", "init", "--server-url", service.url], self.env)
        self.assertEqual(status, 0, output)
        path = self.config_path
        expected = [
            esc("1;96", "Quillet auth"), "",
            esc("1;94", "Server URL:") + " " + service.url,
            esc("1;94", "Saved server URL file:") + " " + path,
            esc("1;94", "API key:") + " key\\u{1b}[8m-0123456789",
            esc("1;94", "Saved API key file:") + " " + path,
            esc("1;94", "Workspace:") + " acme\\u{1b}]0;owned\\u{7}",
            "", esc("1;96", "Next"), "  " + esc("1;92", NEXT_STEP), "",
        ]
        self.assertEqual(output.decode().split("\n"), expected)
        self.assertSaved(saved_text(service.url, "key\x1b[8m-0123456789"))

    def test_show_in_colour_and_plain_with_no_color(self):
        self.write_config(saved_text(api_key="abcdefghij"))
        status, output = run_on_terminal(["auth", "show"], self.env)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.decode().split("\n"), [
            esc("1;96", "Quillet auth"), "",
            esc("1;94", "Server URL:") + " http://127.0.0.1:8080",
            esc("1;94", "Saved server URL file:") + " not saved",
            esc("1;94", "API key:") + " abcd...ghij " + esc("2", HINT),
            esc("1;94", "Saved API key file:") + " " + self.config_path, "",
        ])
        status, output = run_on_terminal(["auth", "show"], dict(self.env, NO_COLOR=""))
        self.assertEqual(status, 0, output)
        self.assertEqual(output.decode().split("\n"), status_lines(
            "http://127.0.0.1:8080", None, "abcd...ghij " + HINT, self.config_path) + [""])

    def test_json_carries_no_colour(self):
        self.write_config(saved_text(api_key="\x1b[1mkey"))
        status, output = run_on_terminal(["auth", "show", "--json", "--reveal"], self.env)
        self.assertEqual(status, 0, output)
        self.assertIn(b'  "effective_api_key": "\\u001b[1mkey",\n', output)
        self.assertNotIn(b"\x1b", output)


def service_on_port(port):
    """A FakeService bound to a fixed port; raises OSError when the port is taken."""
    service = FakeService()
    service._server.server_close()
    service._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), fake_service._Handler)
    service._server.service = service
    service._thread = threading.Thread(target=service._server.serve_forever, daemon=True)
    return service


if __name__ == "__main__":
    unittest.main()
