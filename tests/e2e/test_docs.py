"""quillet's reference page and shell completions, made at build time from its command tree: each
offers what `quillet ... --help` lists, and each loads in its shell or renders without a warning."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

QUILLET = os.environ["QUILLET_BIN"]
DOCS = os.environ["QUILLET_DOCS_DIR"]
BASH = os.path.join(DOCS, "bash-completion", "completions", "quillet")
ZSH = os.path.join(DOCS, "zsh", "vendor-completions", "_quillet")
FISH = os.path.join(DOCS, "fish", "vendor_completions.d", "quillet.fish")
MAN = os.path.join(DOCS, "man", "man1", "quillet.1")


def help_of(path):
    """(subcommands, option spellings, {option: possible values}) as `--help` lists them. An option's
    aliases and possible values may stand on the line after its own, in the long form of help."""
    text = subprocess.run([QUILLET, *path, "--help"], capture_output=True, text=True, check=True).stdout
    commands, options, values = set(), set(), {}
    section, names = None, []
    for line in text.splitlines():
        if line in ("Commands:", "Options:"):
            section = line
        elif section == "Commands:" and line.startswith("  "):
            commands.add(line.split()[0])
        elif section == "Options:" and line.strip():
            if re.match(r"^\s+-", line):
                names = re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", line.split("[")[0])
            aliases = re.search(r"\[aliases: ([^\]]*)\]", line)
            if aliases:
                names += aliases.group(1).split(", ")
            options.update(names)
            possible = re.search(r"\[possible values: ([^\]]*)\]", line)
            if possible:
                values[names[0]] = set(possible.group(1).split(", "))
    return commands, options, values


def command_paths():
    paths, todo = [], [[]]
    while todo:
        path = todo.pop()
        paths.append(path)
        commands, _, _ = help_of(path)
        todo.extend(path + [name] for name in sorted(commands) if name != "help")
    return paths


def bash_offers(words):
    script = (
        f"source {BASH}\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "_quillet\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
    )
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", *words],
                          capture_output=True, text=True, check=True)
    return set(line for line in done.stdout.splitlines() if line)


class CompletionTest(unittest.TestCase):
    def test_bash_offers_what_help_lists_on_every_command_path(self):
        for path in command_paths():
            with self.subTest(path=" ".join(path) or "quillet"):
                commands, options, values = help_of(path)
                expected = commands | options
                self.assertEqual(bash_offers(["quillet", *path, ""]), expected)
                # Only the words that start with what was typed.
                self.assertEqual(bash_offers(["quillet", *path, "--"]), {o for o in options if o.startswith("--")})
                for option, possible in values.items():
                    self.assertEqual(bash_offers(["quillet", *path, option, ""]), possible)

    def test_bash_walks_past_options_and_their_values(self):
        offered = bash_offers(["quillet", "clickhouse", "--x", "add", "--name", "n", "--upstream", "u", ""])
        self.assertIn("--min-in-list-items", offered)
        self.assertNotIn("add", offered)
        self.assertEqual(bash_offers(["quillet", "rewrite", "--format", "s"]), {"sql-script"})

    def test_zsh_and_fish_files_load_and_fish_offers_subcommands(self):
        with tempfile.TemporaryDirectory() as home:
            env = {"HOME": home, "PATH": os.environ["PATH"], "TERM": "dumb"}
            zsh = subprocess.run(
                ["zsh", "-f", "-c", f"autoload -U compinit && compinit -u -d {home}/zcompdump && source {ZSH}"],
                capture_output=True, text=True, env=env)
            self.assertEqual((zsh.returncode, zsh.stderr), (0, ""))
            fish = subprocess.run(
                ["fish", "--no-config", "-c", f"source {FISH}; complete -C 'quillet clickhouse '"],
                capture_output=True, text=True, env=env)
            self.assertEqual((fish.returncode, fish.stderr), (0, ""))
            offered = {line.split("\t")[0] for line in fish.stdout.splitlines()}
            commands, _, _ = help_of(["clickhouse"])
            self.assertEqual(offered, commands)


class ManPageTest(unittest.TestCase):
    def test_renders_without_a_warning_and_names_every_command_and_option(self):
        if shutil.which("man") is None:
            self.fail("man is not installed (scripts/setup.sh installs man-db)")
        done = subprocess.run(["man", "--warnings", "-l", MAN], capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "100", "MANPAGER": "cat", "LC_ALL": "C.UTF-8"})
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        page = done.stdout
        for path in command_paths():
            _, options, _ = help_of(path)
            if path:
                self.assertIn("quillet " + " ".join(path), page)
            for option in options - {"-h", "--help", "-V", "--version"}:
                self.assertIn(option, page)
        for heading in ("ENVIRONMENT", "FILES", "EXIT STATUS"):
            self.assertIn(heading, page)


if __name__ == "__main__":
    unittest.main()
