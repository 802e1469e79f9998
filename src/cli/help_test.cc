/*
 * Tests what the parser prints instead of yielding a command: help pages, the version and coloured
 * errors. All tests go through parse_command_line, so the grammar, the parser and the rendering
 * are checked together. A few pages are compared with literal texts, and other spellings of a help
 * request are then compared with the `--help` form of the same command. The colour tests set the
 * two streams separately, to show that each text follows the setting of the stream it is meant
 * for.
 */
#include <gtest/gtest.h>

#include "cli/parse.h"

namespace quillet {
namespace {

// Runs the parser on the words after the program name and returns what it would print. ADD_FAILURE
// is used because the ASSERT macros need a function returning void; the empty result then lets the
// caller go on, with the failure already recorded.
ParseExit exit_of(std::vector<std::string> words, ColourChoice colour = {}) {
  words.insert(words.begin(), "./a.out");
  auto result = parse_command_line(words, colour);
  if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed instead of printing";
  return {};
}

// Labels a failed case with its command line; no words give just "quillet".
std::string describe(const std::vector<std::string>& words) {
  std::string out = "quillet";
  for (const std::string& word : words) out += " " + word;
  return out;
}

// The column follows the widest name in each section. "clickhouse" has 10 characters, so "help"
// gets 10 - 4 + 2 = 8 spaces, while the options are aligned to the 13 of "-V, --version".
const std::string kTopHelp =
    "CLI for Quillet\n"
    "\n"
    "Usage: quillet <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  rewrite     Rewrite SQL through the Quillet API\n"
    "  auth        Create and inspect local CLI auth\n"
    "  clickhouse  Configure ClickHouse destinations for the hosted proxy\n"
    "  help        Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Shows the layout with help on its own line. The widest name, `--max-insert-sql-bytes` with its
// value, takes 49 columns, which leaves 100 - 2 - 49 - 2 = 47 for help. The text for
// `--insert-chunk-size` is longer, so every entry moves, even the short "Print help". The two
// adjacent literals of that entry form one output line.
const std::string kRewriteHelp =
    "Rewrite SQL through the Quillet API\n"
    "\n"
    "Usage: quillet rewrite [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --file <FILE>\n"
    "          Read SQL from a file instead of stdin\n"
    "      --server-url <SERVER_URL>\n"
    "          Quillet API base URL\n"
    "      --api-key <API_KEY>\n"
    "          API key to send as X-API-Key\n"
    "      --workspace <WORKSPACE>\n"
    "          Fallback workspace name for local unauthenticated servers\n"
    "      --format <FORMAT>\n"
    "          Output format [default: json] [possible values: json, sql-script]\n"
    "      --dialect <DIALECT>\n"
    "          Input SQL dialect\n"
    "      --min-in-list-items <MIN_IN_LIST_ITEMS>\n"
    "          Rewrite threshold for literal IN lists [default: 1000]\n"
    "      --insert-chunk-size <INSERT_CHUNK_SIZE>\n"
    "          Shared chunk size for temp-table inserts and INSERT split [default: 1000] [aliases: "
    "--temp-table-insert-chunk-size, --max-insert-rows-per-statement]\n"
    "      --max-insert-sql-bytes <MAX_INSERT_SQL_BYTES>\n"
    "          Maximum bytes per rewritten INSERT statement [default: 0]\n"
    "      --enable-case-rewrite\n"
    "          Enable CASE-to-temp-table rewrite\n"
    "      --disable-case-rewrite\n"
    "          Disable CASE-to-temp-table rewrite\n"
    "      --enable-nested-case-rewrite\n"
    "          Enable nested CASE-to-temp-table rewrite\n"
    "      --disable-nested-case-rewrite\n"
    "          Disable nested CASE-to-temp-table rewrite\n"
    "      --disable-in-list-rewrite\n"
    "          Disable IN-list extraction rewrite\n"
    "      --disable-insert-split\n"
    "          Disable INSERT split rewrite\n"
    "      --rule <RULES>\n"
    "          Enable one rewrite rule explicitly\n"
    "  -h, --help\n"
    "          Print help\n"
    "  -V, --version\n"
    "          Print version\n";

// Stays in the column layout: the widest name takes 43 columns and the alias text 30, so the
// longest line has 77. Options without help or alias end right after the name, with no trailing
// spaces.
const std::string kClickHouseAddHelp =
    "Create a ClickHouse destination\n"
    "\n"
    "Usage: quillet clickhouse add [OPTIONS] --name <NAME> --upstream <UPSTREAM_BASE_URL>\n"
    "\n"
    "Options:\n"
    "      --server-url <SERVER_URL>\n"
    "      --api-key <API_KEY>\n"
    "      --json\n"
    "      --name <NAME>\n"
    "      --upstream <UPSTREAM_BASE_URL>           [aliases: --upstream-base-url]\n"
    "      --min-in-list-items <MIN_IN_LIST_ITEMS>\n"
    "  -h, --help                                   Print help\n"
    "  -V, --version                                Print version\n";

// Compares whole pages byte for byte, spacing and final line feed included. `clickhouse get` adds
// an Arguments section, and `help help` shows a page that has no Options section.
TEST(Help, FullTexts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, kTopHelp},
      {{"rewrite", "--help"}, kRewriteHelp},
      {{"clickhouse", "add", "--help"}, kClickHouseAddHelp},
      {{"clickhouse", "get", "--help"},
       "Show one ClickHouse destination\n"
       "\n"
       "Usage: quillet clickhouse get [OPTIONS] <DESTINATION_ID>\n"
       "\n"
       "Arguments:\n"
       "  <DESTINATION_ID>\n"
       "\n"
       "Options:\n"
       "      --server-url <SERVER_URL>\n"
       "      --api-key <API_KEY>\n"
       "      --json\n"
       "  -h, --help                     Print help\n"
       "  -V, --version                  Print version\n"},
      {{"help", "help"},
       "Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Usage: quillet help [COMMAND]...\n"
       "\n"
       "Arguments:\n"
       "  [COMMAND]...  Print help for the subcommand(s)\n"},
  };
  for (const auto& [words, text] : cases) {
    ParseExit exit = exit_of(words);
    EXPECT_EQ(exit.status, 0) << describe(words);
    EXPECT_EQ(exit.stream, ParseExit::Stream::Stdout) << describe(words);
    EXPECT_EQ(exit.text, text) << describe(words);
  }
}

// Each pair holds two spellings that must print the same page. The hidden alias `bootstrap` has to
// lead to the page of `auth init`, both as a command and as an argument of `help`.
TEST(Help, EveryFormNamesTheSameCommand) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"help"}, {"--help"}},
      {{"-h"}, {"--help"}},
      {{"help", "rewrite"}, {"rewrite", "--help"}},
      {{"rewrite", "-h"}, {"rewrite", "--help"}},
      {{"auth", "help", "init"}, {"auth", "init", "--help"}},
      {{"help", "auth", "init"}, {"auth", "init", "--help"}},
      {{"help", "auth", "bootstrap"}, {"auth", "init", "--help"}},
      {{"auth", "bootstrap", "--help"}, {"auth", "init", "--help"}},
      {{"help", "auth"}, {"auth", "--help"}},
      {{"clickhouse", "help"}, {"clickhouse", "--help"}},
      {{"clickhouse", "help", "update"}, {"clickhouse", "update", "--help"}},
  };
  for (const auto& [words, same_as] : cases) {
    ParseExit exit = exit_of(words);
    // The expected page comes from the parser itself, so a change in wording needs no edit here;
    // FullTexts pins the literal texts.
    ParseExit expected = exit_of(same_as);
    EXPECT_EQ(exit.status, 0) << describe(words);
    EXPECT_EQ(exit.stream, ParseExit::Stream::Stdout) << describe(words);
    EXPECT_EQ(exit.text, expected.text) << describe(words);
  }
}

// Leaving out the subcommand prints the same page as `--help`, but as an error: status 2 and
// standard error, so a script reading standard output gets nothing.
TEST(Help, MissingSubcommandPrintsHelpOnStandardError) {
  for (std::vector<std::string> words : {std::vector<std::string>{}, std::vector<std::string>{"auth"},
                                         std::vector<std::string>{"clickhouse"}}) {
    ParseExit exit = exit_of(words);
    // A copy, because `words` is still needed unchanged for the failure labels.
    std::vector<std::string> with_help = words;
    with_help.push_back("--help");
    EXPECT_EQ(exit.status, 2) << describe(words);
    EXPECT_EQ(exit.stream, ParseExit::Stream::Stderr) << describe(words);
    EXPECT_EQ(exit.text, exit_of(with_help).text) << describe(words);
  }
  // Ties one case to a literal, since the loop only shows that two outputs agree.
  EXPECT_EQ(exit_of({}).text, kTopHelp);
}

// `bootstrap` and `set-api-key` are accepted in place of `auth init` and `auth login`, and
// `sql_script` in place of `sql-script`, but help must not mention them. The commands are listed
// by hand, so a new one is covered only once it is added here.
TEST(Help, HiddenAliasesAreNeverShown) {
  const std::vector<std::vector<std::string>> commands = {
      {}, {"rewrite"}, {"auth"}, {"auth", "init"}, {"auth", "login"}, {"auth", "logout"},
      {"auth", "show"}, {"clickhouse"}, {"clickhouse", "add"}, {"clickhouse", "list"},
      {"clickhouse", "get"}, {"clickhouse", "update"}, {"clickhouse", "delete"},
  };
  for (std::vector<std::string> words : commands) {
    words.push_back("--help");
    std::string text = exit_of(words).text;
    EXPECT_EQ(text.find("bootstrap"), std::string::npos) << describe(words);
    EXPECT_EQ(text.find("set-api-key"), std::string::npos) << describe(words);
    EXPECT_EQ(text.find("sql_script"), std::string::npos) << describe(words);
  }
}

// The version text names the program alone, without the path of the subcommand, whichever command
// or alias the flag follows.
TEST(Version, SameOnEveryCommand) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"}, {"-V"}, {"auth", "-V"}, {"rewrite", "--version"}, {"clickhouse", "list", "--version"},
      {"auth", "set-api-key", "-V"},
  };
  for (const std::vector<std::string>& words : cases) {
    ParseExit exit = exit_of(words);
    EXPECT_EQ(exit.status, 0) << describe(words);
    EXPECT_EQ(exit.stream, ParseExit::Stream::Stdout) << describe(words);
    EXPECT_EQ(exit.text, "quillet 0.1.0\n") << describe(words);
  }
}

TEST(Colour, HelpUsesTheStylesOfItsStream) {
  std::string help = exit_of({"--help"}, {.stdout_coloured = true, .stderr_coloured = false}).text;
  // Only the names carry colour; the padding and the help text after them stay plain. "rewrite" is
  // followed by 10 - 7 + 2 = 5 spaces, as on the uncoloured page.
  for (std::string_view expected : {
           "\x1b[1;96mUsage:\x1b[0m \x1b[93mquillet\x1b[0m \x1b[92m<COMMAND>\x1b[0m\n",
           "\x1b[1;96mCommands:\x1b[0m\n  \x1b[93mrewrite\x1b[0m     Rewrite SQL through the Quillet API\n",
           "\x1b[1;96mOptions:\x1b[0m\n  \x1b[93m-h\x1b[0m, \x1b[93m--help\x1b[0m     Print help\n",
       }) {
    EXPECT_NE(help.find(expected), std::string::npos) << expected;
  }
  // `stderr_coloured` is not named and keeps its default of false. The six spaces before
  // `--api-key` are the section's two plus the four that stand in for a short flag.
  std::string leaf = exit_of({"clickhouse", "get", "-h"}, {.stdout_coloured = true}).text;
  EXPECT_NE(leaf.find("\x1b[1;96mArguments:\x1b[0m\n  \x1b[92m<DESTINATION_ID>\x1b[0m\n"), std::string::npos);
  EXPECT_NE(leaf.find("      \x1b[93m--api-key\x1b[0m \x1b[92m<API_KEY>\x1b[0m\n"), std::string::npos);

  // The missing-subcommand help goes to standard error, which is not coloured here.
  EXPECT_EQ(exit_of({}, {.stdout_coloured = true, .stderr_coloured = false}).text, kTopHelp);
  // The reverse case: requested help goes to standard output and must ignore the colour setting of
  // standard error.
  EXPECT_EQ(exit_of({"--help"}, {.stdout_coloured = false, .stderr_coloured = true}).text, kTopHelp);
}

TEST(Colour, ErrorsMarkValidAndInvalidValues) {
  ColourChoice colour{.stdout_coloured = false, .stderr_coloured = true};
  // The rejected value is painted only inside the quotes; its second mention, in the reason after
  // the colon, stays plain.
  EXPECT_EQ(exit_of({"rewrite", "--dialect", "mysql"}, colour).text,
            "\x1b[1;91merror:\x1b[0m invalid value '\x1b[91mmysql\x1b[0m' for '\x1b[93m--dialect\x1b[0m "
            "\x1b[92m<DIALECT>\x1b[0m': unsupported dialect: mysql\n"
            "\n"
            "\x1b[1;96mUsage:\x1b[0m \x1b[93mquillet rewrite\x1b[0m \x1b[92m[OPTIONS]\x1b[0m\n"
            "\n"
            "For more information, try '\x1b[93m--help\x1b[0m'.\n");
  // The mistyped name gets the style for invalid text and the suggested one the style for valid
  // text.
  std::string unknown = exit_of({"rewrite", "--formt"}, colour).text;
  EXPECT_NE(unknown.find("unexpected argument '\x1b[91m--formt\x1b[0m' found"), std::string::npos);
  EXPECT_NE(unknown.find("a similar argument exists: '\x1b[92m--format\x1b[0m'"), std::string::npos);
  // Each possible value is painted separately, so the comma between them stays uncoloured.
  std::string format = exit_of({"rewrite", "--format", "xml"}, colour).text;
  EXPECT_NE(format.find("[possible values: \x1b[92mjson\x1b[0m, \x1b[92msql-script\x1b[0m]"),
            std::string::npos);
  // With only standard output coloured, an error must not contain a single escape byte.
  EXPECT_EQ(exit_of({"rewrite", "--dialect", "mysql"}, {.stdout_coloured = true}).text.find('\x1b'),
            std::string::npos);
}

}  // namespace
}  // namespace quillet
