/*
 * Tests parse_command_line from the words of a command line to the typed record or the error text.
 * One table pairs accepted lines with the exact record they must give, another pairs rejected
 * lines with the first line of their error, and a third spells out whole error texts. Two smaller
 * tests cover suggestions and which of several problems is reported. Colour is off throughout, so
 * the expected texts hold no escape codes.
 */
#include "cli/parse.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// Takes only the words after the program name and puts args[0] in front of its own copy.
std::variant<Cli, ParseExit> run(std::vector<std::string> words) {
  // The binary may be installed under any name; help and errors still say "quillet".
  words.insert(words.begin(), "/usr/local/bin/quillet-under-test");
  return parse_command_line(words, ColourChoice{});
}

// The brackets keep empty words and word boundaries visible: `--server-url` with an empty value
// shows as "quillet [rewrite] [--server-url] []".
std::string describe(const std::vector<std::string>& words) {
  std::string out = "quillet";
  for (const std::string& word : words) out += " [" + word + "]";
  return out;
}

// Without a line feed, find returns npos and substr then gives the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Applies `change` to a default record, so a case states only the fields that differ and still
// checks that all the others kept their defaults.
RewriteCliArgs rewrite_with(auto change) {
  RewriteCliArgs args;
  change(args);
  return args;
}

Cli auth(AuthCommand command) { return Cli{std::move(command)}; }
// `clickhouse list` has no record of its own in these cases; the bare API options stand for it.
Cli clickhouse(ClickHouseCommand command) { return Cli{std::move(command)}; }

// The braces fill the record by position, so the order here must match the order of its fields.
ClickHouseApiCliArgs api(std::optional<std::string> server_url, std::optional<std::string> api_key,
                         bool json) {
  return {std::move(server_url), std::move(api_key), json};
}

// Each case compares the whole record, so an option that sets a wrong or an extra field fails as
// well.
TEST(ParseCommandLine, ProducesRecords) {
  struct Case {
    std::vector<std::string> words;
    Cli expected;
  };
  // The bytes 0xff and 0xfe never occur in valid UTF-8. `--file` must pass them through unchanged,
  // both as a separate word and after "=", whereas the text options in the rejection test refuse
  // them.
  const std::string not_utf8 = "q\xff\xfe.sql";
  // The auth and clickhouse records are written by position, so field order matters:
  // AuthLoginCliArgs takes the key before the server URL, although the command line may give them
  // the other way round. Dialect names match in any letter case, so "PostgreSQL" and "CLICKHOUSE"
  // are accepted. The alias spellings must give the same record as the main names.
  const Case cases[] = {
      // rewrite: defaults, value forms, aliases, enumerations, flags, repeated rules
      {{"rewrite"}, Cli{RewriteCliArgs{}}},
      {{"rewrite", "--file", "query.sql", "--server-url", "http://h:1", "--api-key", "k",
        "--workspace", "w"},
       Cli{rewrite_with([](RewriteCliArgs& a) {
         // Values given as separate words; the remaining fields keep their defaults.
         a.file = "query.sql";
         a.server_url = "http://h:1";
         a.api_key = "k";
         a.workspace = "w";
       })}},
      {{"rewrite", "--file=-", "--server-url="},
       Cli{rewrite_with([](RewriteCliArgs& a) {
         // A lone "-" is an ordinary value and is passed on as it stands. Nothing after "=" still
         // counts as a value given, namely an empty one, and not as a missing value.
         a.file = "-";
         a.server_url = "";
       })}},
      {{"rewrite", "--server-url", ""}, Cli{rewrite_with([](RewriteCliArgs& a) { a.server_url = ""; })}},
      {{"rewrite", "--file", not_utf8}, Cli{rewrite_with([&](RewriteCliArgs& a) { a.file = not_utf8; })}},
      {{"rewrite", "--file=" + not_utf8}, Cli{rewrite_with([&](RewriteCliArgs& a) { a.file = not_utf8; })}},
      {{"rewrite", "--dialect", "PostgreSQL"},
       Cli{rewrite_with([](RewriteCliArgs& a) { a.dialect = Dialect::Postgres; })}},
      {{"rewrite", "--dialect", "CLICKHOUSE"},
       Cli{rewrite_with([](RewriteCliArgs& a) { a.dialect = Dialect::ClickHouse; })}},
      {{"rewrite", "--dialect=sqlite"}, Cli{rewrite_with([](RewriteCliArgs& a) { a.dialect = Dialect::Sqlite; })}},
      {{"rewrite", "--format", "sql_script"},
       Cli{rewrite_with([](RewriteCliArgs& a) { a.format = OutputFormat::SqlScript; })}},
      {{"rewrite", "--format=sql-script"},
       Cli{rewrite_with([](RewriteCliArgs& a) { a.format = OutputFormat::SqlScript; })}},
      {{"rewrite", "--format", "json"}, Cli{RewriteCliArgs{}}},
      {{"rewrite", "--rule", "case_to_temp_table", "--rule", "in_list_to_any_array", "--rule=case_to_temp_table"},
       Cli{rewrite_with([](RewriteCliArgs& a) {
         // `--rule` may be repeated; order and duplicates are kept, so the same rule stands first
         // and last here.
         a.rules = {Rule::CaseToTempTable, Rule::InListToAnyArray, Rule::CaseToTempTable};
       })}},
      {{"rewrite", "--temp-table-insert-chunk-size", "500"},
       Cli{rewrite_with([](RewriteCliArgs& a) { a.insert_chunk_size = 500; })}},
      {{"rewrite", "--max-insert-rows-per-statement", "500"},
       Cli{rewrite_with([](RewriteCliArgs& a) { a.insert_chunk_size = 500; })}},
      {{"rewrite", "--insert-chunk-size=7", "--min-in-list-items", "+5", "--max-insert-sql-bytes",
        "18446744073709551615"},
       Cli{rewrite_with([](RewriteCliArgs& a) {
         // Covers number forms: 7 after "=", a leading plus sign that is accepted so that "+5"
         // gives 5, and 18446744073709551615, which is 2^64 - 1 and the largest value that fits.
         // One more is rejected in the next test.
         a.insert_chunk_size = 7;
         a.min_in_list_items = 5;
         a.max_insert_sql_bytes = UINT64_MAX;
       })}},
      {{"rewrite", "--enable-case-rewrite", "--disable-case-rewrite"},
       Cli{rewrite_with([](RewriteCliArgs& a) {
         // Opposite flags do not exclude each other while parsing; both are recorded.
         a.enable_case_rewrite = true;
         a.disable_case_rewrite = true;
       })}},
      {{"rewrite", "--enable-nested-case-rewrite", "--disable-nested-case-rewrite",
        "--disable-in-list-rewrite", "--disable-insert-split", "--rule", "insert_values_split"},
       Cli{rewrite_with([](RewriteCliArgs& a) {
         // The same holds for a rule that is named and disabled on one line: `insert_values_split`
         // is listed while `disable_insert_split` is also set.
         a.enable_nested_case_rewrite = true;
         a.disable_nested_case_rewrite = true;
         a.disable_in_list_rewrite = true;
         a.disable_insert_split = true;
         a.rules = {Rule::InsertValuesSplit};
       })}},
      // auth, hidden aliases included
      {{"auth", "init"}, auth({AuthInitCliArgs{}})},
      {{"auth", "bootstrap", "--json"}, auth({AuthInitCliArgs{{}, {}, {}, true}})},
      {{"auth", "init", "--workspace-slug", "team"}, auth({AuthInitCliArgs{{}, "team", {}, false}})},
      {{"auth", "init", "--server-url", "u", "--workspace", "team", "--label", "laptop"},
       auth({AuthInitCliArgs{"u", "team", "laptop", false}})},
      {{"auth", "login"}, auth({AuthLoginCliArgs{}})},
      {{"auth", "set-api-key", "--api-key", "K"}, auth({AuthLoginCliArgs{"K", {}, false}})},
      {{"auth", "login", "--server-url", "u", "--api-key=K", "--json"},
       auth({AuthLoginCliArgs{"K", "u", true}})},
      {{"auth", "logout", "--json"}, auth({AuthOutputCliArgs{true}})},
      {{"auth", "show"}, auth({AuthShowCliArgs{false, false}})},
      {{"auth", "show", "--reveal"}, auth({AuthShowCliArgs{true, false}})},
      // clickhouse: API options first or after the positional, alias of --upstream
      {{"clickhouse", "list"}, clickhouse({api({}, {}, false)})},
      {{"clickhouse", "list", "--json", "--server-url", "s", "--api-key", "k"}, clickhouse({api("s", "k", true)})},
      {{"clickhouse", "add", "--name", "n", "--upstream-base-url", "U"},
       clickhouse({ClickHouseAddCliArgs{api({}, {}, false), "n", "U", {}}})},
      {{"clickhouse", "add", "--upstream", "U", "--name", "n", "--min-in-list-items", "3", "--json"},
       clickhouse({ClickHouseAddCliArgs{api({}, {}, true), "n", "U", 3}})},
      {{"clickhouse", "get", "--json", "ID"}, clickhouse({ClickHouseGetCliArgs{api({}, {}, true), "ID"}})},
      {{"clickhouse", "get", "ID", "--api-key", "k"},
       clickhouse({ClickHouseGetCliArgs{api({}, "k", false), "ID"}})},
      {{"clickhouse", "update", "ID"}, clickhouse({ClickHouseUpdateCliArgs{api({}, {}, false), "ID", {}, {}, {}}})},
      {{"clickhouse", "update", "--name", "n", "ID", "--upstream", "u", "--min-in-list-items", "0"},
       clickhouse({ClickHouseUpdateCliArgs{api({}, {}, false), "ID", "n", "u", 0}})},
      {{"clickhouse", "delete", "--", "-odd-id"},
       clickhouse({ClickHouseDeleteCliArgs{api({}, {}, false), "-odd-id"}})},
      {{"clickhouse", "delete", "-"}, clickhouse({ClickHouseDeleteCliArgs{api({}, {}, false), "-"}})},
  };
  for (const Case& c : cases) {
    auto result = run(c.words);
    const Cli* cli = std::get_if<Cli>(&result);
    // Stops the test here, because the next line dereferences the pointer. The message is built
    // only on failure, when the result does hold a ParseExit, so std::get cannot throw and the
    // output shows why the parser refused the line.
    ASSERT_NE(cli, nullptr) << describe(c.words) << "\n" << std::get<ParseExit>(result).text;
    EXPECT_EQ(*cli, c.expected) << describe(c.words);
  }
}

// Rejected lines all end the same way: status 2, text for standard error and a closing pointer to
// `--help`. Only the first line of each error is listed; ErrorTextsInFull covers the rest of the
// layout.
TEST(ParseCommandLine, RejectsWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  // Two bytes that cannot be UTF-8, used as option value, option name, command word and
  // positional.
  const std::string bad = "\xff\xfe";
  // The place of a word decides how a leading dash is read. After `--min-in-list-items`, "-5" is
  // taken as the value and fails as a number; as the argument of `clickhouse get` it is an
  // unexpected option; and "-h" after `--api-key` leaves the key without a value. Format and rule
  // names are matched exactly, so "JSON" fails, and a comma does not separate rules.
  // 18446744073709551616 is 2^64, one too large. Errors about a repeated option use its main name
  // even when an alias was typed.
  const Case cases[] = {
      // unknown words and options
      {{"rewrit"}, "error: unrecognized subcommand 'rewrit'"},
      {{"auth", "bootstra"}, "error: unrecognized subcommand 'bootstra'"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"rewrite", "--formt", "json"}, "error: unexpected argument '--formt' found"},
      {{"rewrite", "--formt=json"}, "error: unexpected argument '--formt' found"},
      {{"rewrite", "-x"}, "error: unexpected argument '-x' found"},
      {{"rewrite", "query.sql"}, "error: unexpected argument 'query.sql' found"},
      {{"rewrite", "--json"}, "error: unexpected argument '--json' found"},
      {{"clickhouse", "list", "ID"}, "error: unexpected argument 'ID' found"},
      {{"clickhouse", "get", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"clickhouse", "get", "-5"}, "error: unexpected argument '-5' found"},
      {{"auth", "show", "--json=true"}, "error: unexpected value 'true' for '--json' found; no more were expected"},
      // missing values: an option is never taken as the value of the one before it
      {{"rewrite", "--rule", "--dialect", "postgres"},
       "error: a value is required for '--rule <RULES>' but none was supplied"},
      {{"rewrite", "--rule"}, "error: a value is required for '--rule <RULES>' but none was supplied"},
      {{"rewrite", "--file", "--"}, "error: a value is required for '--file <FILE>' but none was supplied"},
      {{"auth", "login", "--api-key", "-h"},
       "error: a value is required for '--api-key <API_KEY>' but none was supplied"},
      {{"rewrite", "--format"}, "error: a value is required for '--format <FORMAT>' but none was supplied"},
      // invalid values
      {{"rewrite", "--dialect", "mysql"},
       "error: invalid value 'mysql' for '--dialect <DIALECT>': unsupported dialect: mysql"},
      {{"rewrite", "--dialect", "click_house"},
       "error: invalid value 'click_house' for '--dialect <DIALECT>': unsupported dialect: click_house"},
      {{"rewrite", "--format", "JSON"}, "error: invalid value 'JSON' for '--format <FORMAT>'"},
      {{"rewrite", "--rule", "Case_To_Temp_Table"},
       "error: invalid value 'Case_To_Temp_Table' for '--rule <RULES>': unknown rule 'Case_To_Temp_Table'"},
      {{"rewrite", "--rule", "case_to_temp_table,in_list_to_any_array"},
       "error: invalid value 'case_to_temp_table,in_list_to_any_array' for '--rule <RULES>': unknown rule "
       "'case_to_temp_table,in_list_to_any_array'"},
      {{"rewrite", "--min-in-list-items=-5"},
       "error: invalid value '-5' for '--min-in-list-items <MIN_IN_LIST_ITEMS>': invalid digit found in string"},
      {{"rewrite", "--min-in-list-items", "-5"},
       "error: invalid value '-5' for '--min-in-list-items <MIN_IN_LIST_ITEMS>': invalid digit found in string"},
      {{"rewrite", "--min-in-list-items", "5k"},
       "error: invalid value '5k' for '--min-in-list-items <MIN_IN_LIST_ITEMS>': invalid digit found in string"},
      {{"rewrite", "--min-in-list-items", ""},
       "error: invalid value '' for '--min-in-list-items <MIN_IN_LIST_ITEMS>': cannot parse integer from empty "
       "string"},
      {{"rewrite", "--max-insert-sql-bytes", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--max-insert-sql-bytes <MAX_INSERT_SQL_BYTES>': number "
       "too large to fit in target type"},
      {{"clickhouse", "add", "--name", "n", "--upstream", "u", "--min-in-list-items", "+"},
       "error: invalid value '+' for '--min-in-list-items <MIN_IN_LIST_ITEMS>': invalid digit found in string"},
      // an option at most once; an alias is the same option
      {{"rewrite", "--insert-chunk-size", "10", "--temp-table-insert-chunk-size", "20"},
       "error: the argument '--insert-chunk-size <INSERT_CHUNK_SIZE>' cannot be used multiple times"},
      {{"rewrite", "--dialect", "sqlite", "--dialect=sqlite"},
       "error: the argument '--dialect <DIALECT>' cannot be used multiple times"},
      {{"rewrite", "--disable-insert-split", "--disable-insert-split"},
       "error: the argument '--disable-insert-split' cannot be used multiple times"},
      {{"auth", "init", "--workspace", "a", "--workspace-slug", "b"},
       "error: the argument '--workspace <WORKSPACE_SLUG>' cannot be used multiple times"},
      // required arguments
      {{"clickhouse", "add", "--name", "n"}, "error: the following required arguments were not provided:"},
      {{"clickhouse", "get"}, "error: the following required arguments were not provided:"},
      // invalid UTF-8 in text values, command words and option names
      {{"rewrite", "--server-url", bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"rewrite", "--api-key=" + bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"rewrite", "--dialect", bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"rewrite", "--" + bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"clickhouse", "get", bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"help", "auth", bad}, "error: invalid UTF-8 was detected in one or more arguments"},
      // the help command with a name that is not a command
      {{"help", "frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"help", "rewrite", "extra"}, "error: unrecognized subcommand 'extra'"},
      {{"auth", "help", "purge"}, "error: unrecognized subcommand 'purge'"},
  };
  for (const Case& c : cases) {
    auto result = run(c.words);
    const ParseExit* exit = std::get_if<ParseExit>(&result);
    // Ends the test if the line was accepted, since the checks below read through the pointer.
    ASSERT_NE(exit, nullptr) << describe(c.words);
    EXPECT_EQ(exit->status, 2) << describe(c.words);
    EXPECT_EQ(exit->stream, ParseExit::Stream::Stderr) << describe(c.words);
    EXPECT_EQ(first_line(exit->text), c.first_line) << describe(c.words);
    // Every error must close with a blank line and the pointer that render_error adds. The short
    // form that parse.cc builds for conversion errors does not add them, so this also shows that
    // these lines are refused while the words are being matched.
    EXPECT_TRUE(exit->text.ends_with("\n\nFor more information, try '--help'.\n")) << exit->text;
  }
}

// Pins the layout between the first and the last line. A tip is set off by blank lines, the
// possible values follow directly under the message, and missing arguments are listed one per line
// in the form used by the usage line. With both options of `clickhouse add` missing, both are
// named in a single error.
TEST(ParseCommandLine, ErrorTextsInFull) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"rewrite", "--formt"},
       "error: unexpected argument '--formt' found\n"
       "\n"
       "  tip: a similar argument exists: '--format'\n"
       "\n"
       "Usage: quillet rewrite [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"rewrit"},
       "error: unrecognized subcommand 'rewrit'\n"
       "\n"
       "  tip: a similar subcommand exists: 'rewrite'\n"
       "\n"
       "Usage: quillet <COMMAND>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"rewrite", "--format", "JSON"},
       "error: invalid value 'JSON' for '--format <FORMAT>'\n"
       "  [possible values: json, sql-script]\n"
       "\n"
       "Usage: quillet rewrite [OPTIONS]\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"clickhouse", "add"},
       "error: the following required arguments were not provided:\n"
       "  --name <NAME>\n"
       "  --upstream <UPSTREAM_BASE_URL>\n"
       "\n"
       "Usage: quillet clickhouse add [OPTIONS] --name <NAME> --upstream <UPSTREAM_BASE_URL>\n"
       "\n"
       "For more information, try '--help'.\n"},
      {{"clickhouse", "update"},
       "error: the following required arguments were not provided:\n"
       "  <DESTINATION_ID>\n"
       "\n"
       "Usage: quillet clickhouse update [OPTIONS] <DESTINATION_ID>\n"
       "\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& [words, text] : cases) {
    auto result = run(words);
    // Checked first, because std::get throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << describe(words);
    EXPECT_EQ(std::get<ParseExit>(result).text, text);
  }
}

// Each word is one letter short of a hidden alias, `bootstrap` and `set-api-key`. A tip would
// reveal the alias, so the error must have no tip at all.
TEST(ParseCommandLine, NeverSuggestsHiddenAliases) {
  for (std::vector<std::string> words : {std::vector<std::string>{"auth", "bootstrp"},
                                         std::vector<std::string>{"auth", "set-api-ky"}}) {
    auto result = run(words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    EXPECT_EQ(std::get<ParseExit>(result).text.find("tip:"), std::string::npos)
        << std::get<ParseExit>(result).text;
  }
}

// Arguments are handled from left to right, and the first one that ends the parse decides the
// outcome.
TEST(ParseCommandLine, FirstProblemOnTheLineWins) {
  // Help and version act when they are reached, before required arguments are checked...
  for (std::vector<std::string> words : {std::vector<std::string>{"clickhouse", "add", "--help"},
                                         std::vector<std::string>{"rewrite", "--help", "--formt"},
                                         std::vector<std::string>{"clickhouse", "get", "-V"}}) {
    // `clickhouse add --help` succeeds although `--name` and `--upstream` are missing, and
    // `rewrite --help --formt` never reaches the unknown option.
    auto result = run(words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << describe(words);
    EXPECT_EQ(std::get<ParseExit>(result).status, 0) << describe(words);
  }
  // ...but not once an earlier argument has failed.
  auto result = run({"rewrite", "--formt", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  EXPECT_EQ(std::get<ParseExit>(result).status, 2);
}

}  // namespace
}  // namespace quillet
