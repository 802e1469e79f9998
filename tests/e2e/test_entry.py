"""The process as a whole: exit statuses, where output goes, and which error wins."""

import os
import resource
import subprocess
import unittest

from harness import TempConfigCase, base_environment, run, run_on_terminal

UPDATE_NEEDS_CHANGE = (
    'Custom { kind: Other, error: "clickhouse update requires at least one of '
    '--name, --upstream, or --min-in-list-items" }'
)
NO_CONFIG_PATH = 'Custom { kind: Other, error: "could not resolve a config path; set QUILLET_CONFIG_PATH" }'


class HelpAndVersion(TempConfigCase):
    def test_help_and_version_print_on_stdout_with_status_0(self):
        self.write_config(b"{ not json")  # never read: parsing ends the process first
        cases = [
            (["--help"], b"CLI for Quillet\n"),
            (["-h"], b"CLI for Quillet\n"),
            (["help"], b"CLI for Quillet\n"),
            (["rewrite", "--help"], b"Rewrite SQL through the Quillet API\n"),
            (["help", "rewrite"], b"Rewrite SQL through the Quillet API\n"),
            (["auth", "help", "init"], b"Create preview auth, print the API key once, and save it locally\n"),
            (["clickhouse", "get", "-h"], b"Show one ClickHouse destination\n"),
        ]
        for args, first_line in cases:
            with self.subTest(args=args):
                result = self.quillet(*args)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stderr, b"", result)
                self.assertTrue(result.stdout.startswith(first_line), result)
                self.assertIn(b"Usage: quillet", result.stdout)

    def test_version_on_every_level(self):
        for args in (["--version"], ["-V"], ["auth", "-V"], ["clickhouse", "list", "--version"]):
            with self.subTest(args=args):
                result = self.quillet(*args)
                self.assertEqual((result.status, result.stderr), (0, b""), result)
                self.assertIn(b"0.1.0", result.stdout)
                self.assertTrue(result.stdout.endswith(b"\n"))

    def test_hidden_aliases_never_shown(self):
        result = self.quillet("auth", "--help")
        self.assertEqual(result.status, 0)
        self.assertNotIn(b"bootstrap", result.stdout)
        self.assertNotIn(b"set-api-key", result.stdout)


class ArgumentErrors(TempConfigCase):
    def test_missing_subcommand_prints_that_commands_help_on_stderr(self):
        cases = [([], b"CLI for Quillet\n"), (["auth"], b"Create and inspect local CLI auth\n"),
                 (["clickhouse"], b"Configure ClickHouse destinations for the hosted proxy\n")]
        for args, first_line in cases:
            with self.subTest(args=args):
                result = self.quillet(*args)
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                self.assertTrue(result.stderr.startswith(first_line), result)

    def test_argument_errors_go_to_stderr_with_status_2(self):
        self.write_config(b"{ not json")  # an argument error wins over a broken file
        cases = [
            (["rewrite", "--dialect", "mysql"], "unsupported dialect: mysql", "Usage: quillet rewrite"),
            (["rewrite", "--rule", "Case_To_Temp_Table"], "unknown rule 'Case_To_Temp_Table'", "Usage: quillet rewrite"),
            (["rewrite", "--min-in-list-items=-5"], "invalid digit found in string", "Usage: quillet rewrite"),
            (["rewrite", "--insert-chunk-size", "10", "--temp-table-insert-chunk-size", "20"],
             "cannot be used multiple times", "Usage: quillet rewrite"),
            (["clickhouse", "get"], "<DESTINATION_ID>", "Usage: quillet clickhouse get"),
            (["clickhouse", "add", "--name", "n"], "--upstream <UPSTREAM_BASE_URL>", "Usage: quillet clickhouse add"),
            (["rewrit"], "rewrit", "Usage: quillet"),
        ]
        for args, reason, usage in cases:
            with self.subTest(args=args):
                result = self.quillet(*args)
                self.assertEqual((result.status, result.stdout), (2, b""), result)
                text = result.stderr.decode()
                self.assertTrue(text.startswith("error: "), result)
                self.assertIn(reason, text)
                self.assertIn(usage, text)
                self.assertTrue(text.endswith("For more information, try '--help'.\n"), result)

    def test_non_utf8_text_value_is_rejected_but_a_file_path_is_not(self):
        result = self.quillet("rewrite", "--server-url", b"\xff")
        self.assertEqual(result.status, 2, result)
        # The path is taken as the system gives it; the run goes on to the configuration and beyond.
        result = self.quillet("rewrite", "--file", b"/nonexistent/\xff.sql")
        self.assertNotEqual(result.status, 2, result)


class OrderOfChecks(TempConfigCase):
    def test_update_rule_comes_before_the_configuration(self):
        env = base_environment()  # no config path can be resolved
        result = run(["clickhouse", "update", "ID"], env)
        self.assertReport(result, UPDATE_NEEDS_CHANGE)
        self.write_config(b"[1, 2, 3]")
        self.assertReport(self.quillet("clickhouse", "update", "ID"), UPDATE_NEEDS_CHANGE)

    def test_no_config_path_stops_every_command(self):
        env = base_environment(HOME="   ", XDG_CONFIG_HOME="", APPDATA="\t")
        for args in (["auth", "show"], ["auth", "logout"], ["rewrite"], ["clickhouse", "list"]):
            with self.subTest(args=args):
                self.assertReport(run(args, env, stdin=b"SELECT 1"), NO_CONFIG_PATH)

    def test_a_broken_file_stops_every_command(self):
        self.write_config(b'{"api_key": 5}')
        detail = "invalid type: integer `5`, expected a string at line 1 column 13"
        message = f"failed to parse config file {self.config_path}: {detail}"
        for args in (["auth", "show"], ["auth", "logout"], ["rewrite"], ["clickhouse", "list"]):
            with self.subTest(args=args):
                result = self.quillet(*args, stdin=b"SELECT 1")
                self.assertReport(result, f'Custom {{ kind: Other, error: "{message}" }}')

    def test_file_system_errors_are_reported_with_number_kind_and_text(self):
        os.mkdir(self.config_path)
        self.assertReport(self.quillet("auth", "show"),
                          'Os { code: 21, kind: IsADirectory, message: "Is a directory" }')
        os.rmdir(self.config_path)
        self.write_config(b'{"api_key": "\xff"}')
        self.assertReport(self.quillet("auth", "show"),
                          'Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }')

    def test_config_path_resolution_order(self):
        xdg = os.path.join(self.dir, "xdg")
        os.makedirs(os.path.join(xdg, "quillet"))
        with open(os.path.join(xdg, "quillet", "config.json"), "wb") as f:
            f.write(b"nope")
        home = os.path.join(self.dir, "home") + "/"
        os.makedirs(os.path.join(home, ".config", "quillet"))
        with open(os.path.join(home, ".config", "quillet", "config.json"), "wb") as f:
            f.write(b"nope")
        cases = [
            (dict(QUILLET_CONFIG_PATH=" ", XDG_CONFIG_HOME=xdg, HOME=home), f"{xdg}/quillet/config.json"),
            (dict(HOME=home), f"{home}.config/quillet/config.json"),
            (dict(APPDATA=xdg), f"{xdg}/quillet/config.json"),
        ]
        for variables, path in cases:
            with self.subTest(variables=variables):
                result = run(["auth", "show"], base_environment(**variables))
                self.assertEqual(result.status, 1, result)
                self.assertIn(f"failed to parse config file {path}: ".encode(), result.stderr)


class Streams(TempConfigCase):
    def test_help_on_a_terminal_is_coloured_unless_no_color_is_set(self):
        status, output = run_on_terminal(["--help"], self.env)
        self.assertEqual(status, 0)
        self.assertIn(b"\x1b[", output)
        self.assertIn(b"Usage:", output)
        status, output = run_on_terminal(["--help"], dict(self.env, NO_COLOR=""))
        self.assertEqual(status, 0)
        self.assertNotIn(b"\x1b", output)
        self.assertNotIn(b"\x1b", self.quillet("--help").stdout)

    def test_argument_error_on_a_terminal_is_coloured(self):
        status, output = run_on_terminal(["rewrite", "--formt", "json"], self.env)
        self.assertEqual(status, 2)
        self.assertIn(b"\x1b[", output)
        self.assertIn(b"--format", output)

    def test_writing_to_a_closed_pipe_fails_without_a_signal(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        from harness import QUILLET
        process = subprocess.run([QUILLET, "--help"], stdout=write_end, stderr=subprocess.PIPE, env=self.env)
        os.close(write_end)
        self.assertGreater(process.returncode, 0)


class Runtime(TempConfigCase):
    def test_runtime_that_cannot_start_exits_101_before_reading_arguments(self):
        def no_more_files():
            # Room for the dynamic loader (one file at a time), none for the I/O runtime.
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        result = self.quillet("--help", preexec_fn=no_more_files)
        if b"Sanitizer" in result.stderr or b"runtime error:" in result.stderr:
            self.skipTest("the sanitizer runtime needs descriptors of its own")
        self.assertEqual(result.status, 101, result)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.startswith(b"Failed building the Runtime: "), result)


if __name__ == "__main__":
    unittest.main()
