/*
 * Checks how the server's settings are put together from command-line flags, environment variables
 * and a config file. Each parse passes an argument list and a fixed environment to parse_options,
 * and in the config-file tests also a reader that stands in for the disk; the result is either a
 * filled Options or an error whose text can be searched. Many tests walk a table of cases, where
 * ASSERT ends the whole test at the first bad row while EXPECT goes on to the next one. The
 * remaining checks cover helpers around parsing: loopback detection, usage text, variable names
 * and the derived request limit per workspace.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <map>

namespace quillet::server {
namespace {

// HOME is the least a parse with no arguments needs, since the default data directory is built
// from it; DataDirPrefersXdgDataHome shows an empty environment being refused.
Environment env_with_home() { return fixed_environment({{"HOME", "/home/u"}}); }

// With no arguments the data directory falls back to .local/share under HOME, because
// XDG_DATA_HOME is not set. The body limit is 1 << 30, that is 1073741824 bytes. Authentication is
// off here because the default listen address is loopback.
TEST(Options, Defaults) {
  auto options = parse_options({}, env_with_home());
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->listen_host, "127.0.0.1");
  EXPECT_EQ(options->listen_port, 8080);
  EXPECT_EQ(options->data_dir, "/home/u/.local/share/quillet-server");
  EXPECT_FALSE(options->auth_required);
  EXPECT_EQ(options->max_body_bytes, uint64_t{1} << 30);
  EXPECT_FALSE(options->public_url);
}

// XDG_DATA_HOME replaces the whole HOME/.local/share part, so /x gives /x/quillet-server. With
// neither variable there is nowhere to put the data, and parsing fails instead of picking a
// directory.
TEST(Options, DataDirPrefersXdgDataHome) {
  auto options = parse_options({}, fixed_environment({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}}));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->data_dir, "/x/quillet-server");
  EXPECT_FALSE(parse_options({}, fixed_environment({})));
}

// Without --auth, the listen host decides: a loopback address or the name localhost leaves
// authentication off, and the wildcard addresses turn it on. An explicit --auth wins in both
// directions, as the last two rows show.
TEST(Options, AuthDefaultFollowsTheListenAddress) {
  const struct {
    std::vector<std::string> args;
    bool required;
  } cases[] = {
      {{"--listen", "127.0.0.2:1"}, false},
      {{"--listen", "[::1]:1"}, false},
      {{"--listen", "localhost:1"}, false},
      {{"--listen", "0.0.0.0:1"}, true},
      {{"--listen=[::]:1"}, true},
      {{"--listen", "0.0.0.0:1", "--auth", "open"}, false},
      {{"--auth", "required"}, true},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    ASSERT_TRUE(options) << c.args[0];
    // The first argument alone is --listen in several rows, so the last one is printed too to tell
    // them apart.
    EXPECT_EQ(options->auth_required, c.required) << c.args[0] << " " << c.args.back();
  }
}

// Values are normalised on the way in: the brackets around an IPv6 host are dropped and both
// trailing slashes come off the public URL. Port 0 is accepted, and a given data directory is used
// as it stands, with no quillet-server appended.
TEST(Options, Values) {
  auto options = parse_options({"--listen", "[::1]:0", "--public-url", "https://q.example.com//", "--max-body-bytes",
                                "10", "--data-dir", "/d"},
                               env_with_home());
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->listen_host, "::1");
  EXPECT_EQ(options->listen_port, 0);
  EXPECT_EQ(options->public_url, "https://q.example.com");
  EXPECT_EQ(options->max_body_bytes, 10u);
  EXPECT_EQ(options->data_dir, "/d");
}

// Each row must fail by itself, so every row holds just one mistake. 65536 is one past the largest
// port a 16-bit number can hold, example.com:80 is refused because it names a host other than
// localhost, and a lone --listen has no value to read. Only the refusal is checked here, not its
// wording.
TEST(Options, Rejected) {
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "127.0.0.1"},        {"--listen", "example.com:80"}, {"--listen", "127.0.0.1:65536"},
      {"--auth", "maybe"},              {"--max-body-bytes", "-1"},     {"--max-body-bytes", "1k"},
      {"--public-url", "ftp://x/"},     {"--public-url", "not a url"},  {"--data-dir", ""},
      {"--listen"},                     {"--bogus"},
  };
  for (const auto& args : cases) EXPECT_FALSE(parse_options(args, env_with_home())) << args[0];
}

// The default 67108864 is 64 << 20. Zero is a legal value, while 1e6 is refused because only plain
// digits count as a number.
TEST(Options, MaxAnswerBytes) {
  const struct {
    std::vector<std::string> args;
    std::optional<uint64_t> bytes;  // nullopt: refused
  } cases[] = {
      {{}, uint64_t{67108864}},
      {{"--max-answer-bytes", "1000"}, uint64_t{1000}},
      {{"--max-answer-bytes=0"}, uint64_t{0}},
      {{"--max-answer-bytes", "1e6"}, std::nullopt},
      {{"--max-answer-bytes"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    // Once both sides agree on having a value, c.bytes can be dereferenced below wherever options
    // parsed. The empty row has no last argument, so back() must not be called on it.
    ASSERT_EQ(options.has_value(), c.bytes.has_value()) << (c.args.empty() ? "" : c.args.back());
    if (options) {
      EXPECT_EQ(options->max_answer_bytes, *c.bytes);
    }
  }
}

TEST(Options, BootstrapFollowsAuthUnlessGiven) {
  const struct {
    std::vector<std::string> args;
    bool open;
  } cases[] = {
      {{}, true},
      {{"--auth", "required"}, false},
      {{"--listen", "0.0.0.0:1"}, false},
      {{"--auth", "required", "--bootstrap", "open"}, true},
      {{"--bootstrap=off"}, false},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(options->bootstrap_open, c.open) << (c.args.empty() ? "" : c.args.back());
  }
}

// Both limits must be at least 1. The rate also has a ceiling: 4294967296 is 2^32, one more than a
// 32-bit unsigned number holds, and it must be refused rather than wrap to 0.
TEST(Options, AccessLimits) {
  auto defaults = parse_options({}, env_with_home());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->bootstrap_rate, 10u);
  EXPECT_EQ(defaults->max_field_bytes, 2048u);
  auto given = parse_options({"--bootstrap-rate", "3", "--max-field-bytes=16"}, env_with_home());
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(given->bootstrap_rate, 3u);
  EXPECT_EQ(given->max_field_bytes, 16u);

  const std::vector<std::vector<std::string>> rejected = {
      {"--bootstrap", "on"},        {"--bootstrap-rate", "0"},  {"--bootstrap-rate", "-1"},
      {"--bootstrap-rate", "4294967296"}, {"--max-field-bytes", "0"}, {"--max-field-bytes", "2k"},
  };
  // Every rejected row has a flag and a value, which is what makes reading args[1] valid.
  for (const auto& args : rejected) EXPECT_FALSE(parse_options(args, env_with_home())) << args[0] << " " << args[1];
}

// Which peers count as the operator's own machine, exempt from the bootstrap rate.
TEST(Options, LoopbackAddresses) {
  const struct {
    std::string address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.255.3.4", true},     {"::1", true},
      {"::ffff:127.0.0.1", true},  {"::ffff:127.9.9.9", true},
      {"128.0.0.1", false},        {"10.0.0.1", false},       {"::2", false},
      {"::ffff:10.0.0.1", false},  {"::127.0.0.1", false},    {"0.0.0.0", false},
      {"-", false},                {"", false},               {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback(c.address), c.loopback) << c.address;
}

// First come the defaults, then one table that puts each numeric option through the same three
// checks: an ordinary value, the smallest one allowed, and one that must be refused.
TEST(Options, TransportLimits) {
  auto defaults = parse_options({}, env_with_home());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->max_small_body_bytes, 65536u);
  EXPECT_EQ(defaults->max_held_body_bytes, uint64_t{4} << 30);
  EXPECT_EQ(defaults->max_connections, 4096u);
  EXPECT_EQ(defaults->idle_timeout_seconds, 60u);
  EXPECT_EQ(defaults->head_timeout_seconds, 30u);
  // Only a lower bound is checked, so a default that differs between machines still passes.
  EXPECT_GE(defaults->workers, 1u);
  EXPECT_EQ(defaults->shutdown_grace_seconds, 30u);
  EXPECT_EQ(defaults->upstream_connect_timeout_seconds, 10u);
  EXPECT_EQ(defaults->upstream_head_timeout_seconds, 0u);
  EXPECT_EQ(defaults->max_proxy_sql_bytes, uint64_t{64} << 20);
  EXPECT_EQ(defaults->describe_timeout_seconds, 10u);
  EXPECT_EQ(defaults->max_describes_per_destination, 4u);
  EXPECT_EQ(defaults->type_cache_bytes, uint64_t{64} << 20);
  EXPECT_EQ(defaults->max_describe_bytes, uint64_t{1} << 20);
  EXPECT_EQ(defaults->max_workspace_held_body_bytes, uint64_t{1} << 30);
  // Nothing was given for the workspace limit, so it is derived from the connections: 4096 / 16 =
  // 256.
  EXPECT_EQ(workspace_requests(*defaults), 256u);
  EXPECT_EQ(defaults->max_destinations, 100u);
  EXPECT_EQ(defaults->max_metrics_destinations, 1000u);

  const struct {
    std::string name;
    // A pointer to member lets one loop read whichever field the flag should have set, which
    // catches a flag wired to the wrong field. It requires every field listed to be a uint64_t.
    uint64_t Options::*field;
    std::string least;  // the smallest value taken
    std::string refused;
  } cases[] = {
      {"--max-small-body-bytes", &Options::max_small_body_bytes, "0", "1k"},
      {"--max-held-body-bytes", &Options::max_held_body_bytes, "0", "-5"},
      {"--max-connections", &Options::max_connections, "1", "0"},
      {"--idle-timeout", &Options::idle_timeout_seconds, "1", "0"},
      {"--head-timeout", &Options::head_timeout_seconds, "1", "0"},
      {"--workers", &Options::workers, "1", "0"},
      {"--shutdown-grace", &Options::shutdown_grace_seconds, "0", "1.5"},
      {"--upstream-connect-timeout", &Options::upstream_connect_timeout_seconds, "1", "0"},
      {"--upstream-head-timeout", &Options::upstream_head_timeout_seconds, "0", "-1"},
      {"--max-proxy-sql-bytes", &Options::max_proxy_sql_bytes, "0", "64M"},
      {"--describe-timeout", &Options::describe_timeout_seconds, "1", "0"},
      {"--max-describes-per-destination", &Options::max_describes_per_destination, "0", "-1"},
      {"--type-cache-bytes", &Options::type_cache_bytes, "0", "1e6"},
      {"--max-describe-bytes", &Options::max_describe_bytes, "1", "0"},
      {"--upload-gather-bytes", &Options::upload_gather_bytes, "0", "16k"},
      {"--upload-gather-ms", &Options::upload_gather_ms, "0", "2.5"},
      {"--max-workspace-held-body-bytes", &Options::max_workspace_held_body_bytes, "0", "1G"},
      {"--max-workspace-requests", &Options::max_workspace_requests, "1", "0"},
      {"--max-destinations", &Options::max_destinations, "0", "-1"},
      {"--max-metrics-destinations", &Options::max_metrics_destinations, "0", "x"},
  };
  for (const auto& c : cases) {
    // 7 lies within the range of every option listed, and a new row must allow it as well. This
    // call passes name and value as two arguments, and the next one joins them with an equals
    // sign, so both spellings are covered for each option.
    auto taken = parse_options({c.name, "7"}, env_with_home());
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ((*taken).*c.field, 7u) << c.name;
    auto least = parse_options({c.name + "=" + c.least}, env_with_home());
    ASSERT_TRUE(least) << c.name;
    EXPECT_EQ((*least).*c.field, std::stoull(c.least)) << c.name;
    // Where the least value is 1 the refused one is mostly 0, which pins the lower bound from both
    // sides. The other rows use a sign, a fraction, an exponent or a unit suffix, none of which is
    // taken.
    EXPECT_FALSE(parse_options({c.name, c.refused}, env_with_home())) << c.name << " " << c.refused;
  }
}

// Unless given, a workspace may have a sixteenth of the connections in flight, and at least one.
TEST(Options, WorkspaceRequestsFollowTheConnections) {
  // 160 / 16 gives 10. 15 / 16 is 0 in whole numbers and is raised to 1, since a limit of 0 would
  // let no request through. A given --max-workspace-requests is used as it is, even above the
  // sixteenth.
  const struct {
    std::vector<std::string> args;
    uint64_t requests;
  } cases[] = {
      {{"--max-connections", "160"}, 10},
      {{"--max-connections", "15"}, 1},
      {{"--max-connections", "160", "--max-workspace-requests", "40"}, 40},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    ASSERT_TRUE(options);
    EXPECT_EQ(workspace_requests(*options), c.requests) << c.args.back();
  }
}

// Repeating a single-valued flag keeps the last value, while repeating a list flag appends to the
// list. A list is split at commas without trimming, so a trailing comma leaves an empty entry and
// a space after a comma becomes part of the next one; both are refused, and the message quotes the
// entry concerned.
TEST(Options, MetricsAndUpstreamNetworks) {
  const struct {
    std::vector<std::string> args;
    bool metrics;
    std::vector<std::string> networks;
    std::string error;  // a piece of the refusal; empty: taken
  } cases[] = {
      {{}, true, {}, ""},
      {{"--metrics", "off"}, false, {}, ""},
      {{"--metrics=off", "--metrics=on"}, true, {}, ""},
      {{"--upstream-networks", "10.0.0.0/8"}, true, {"10.0.0.0/8"}, ""},
      {{"--upstream-networks=10.0.0.0/8,::1,127.0.0.0/8"}, true, {"10.0.0.0/8", "::1", "127.0.0.0/8"}, ""},
      {{"--upstream-networks", "10.0.0.0/8", "--upstream-networks", "fd12::/16"}, true, {"10.0.0.0/8", "fd12::/16"}, ""},
      {{"--metrics", "yes"}, true, {}, "expected on or off"},
      {{"--metrics"}, true, {}, "missing value for --metrics"},
      {{"--upstream-networks", ""}, true, {}, "invalid network ''"},
      {{"--upstream-networks", "10.0.0.0/8,"}, true, {}, "invalid network ''"},
      {{"--upstream-networks", "10.0.0.0/8, 11.0.0.0/8"}, true, {}, "invalid network ' 11.0.0.0/8'"},
      {{"--upstream-networks", "10.0.0.1/8"}, true, {}, "did you mean 10.0.0.0/8?"},
      {{"--upstream-networks", "ch.internal"}, true, {}, "expected an IP address"},
      {{"--upstream-networks", "10.0.0.0/8,64:ff9b::/96"}, true, {}, "write the IPv4 network in dotted form"},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    const std::string shown = c.args.empty() ? "" : c.args.back();
    // An empty error means the row must parse. This has to come first, because searching for an
    // empty string succeeds in any message and would prove nothing.
    ASSERT_EQ(options.has_value(), c.error.empty()) << shown;
    if (!options) {
      EXPECT_NE(options.error().text().find(c.error), std::string::npos) << options.error().text();
      continue;
    }
    EXPECT_EQ(options->metrics, c.metrics) << shown;
    EXPECT_EQ(options->upstream_networks, c.networks) << shown;
  }
}

TEST(Options, TrustedProxies) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> networks;
    std::string error;  // a piece of the refusal; empty: taken
  } cases[] = {
      {{}, {}, ""},
      {{"--trusted-proxies", "10.0.0.0/8"}, {"10.0.0.0/8"}, ""},
      {{"--trusted-proxies=127.0.0.1,::1"}, {"127.0.0.1", "::1"}, ""},
      {{"--trusted-proxies", "10.0.0.0/8", "--trusted-proxies", "fd12::/16"}, {"10.0.0.0/8", "fd12::/16"}, ""},
      {{"--trusted-proxies", ""}, {}, "invalid network ''"},
      {{"--trusted-proxies", "10.0.0.0/8,"}, {}, "invalid network ''"},
      {{"--trusted-proxies", "10.0.0.1/8"}, {}, "did you mean 10.0.0.0/8?"},
      {{"--trusted-proxies", "lb.internal"}, {}, "expected an IP address"},
      {{"--trusted-proxies"}, {}, "missing value for --trusted-proxies"},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    const std::string shown = c.args.empty() ? "" : c.args.back();
    ASSERT_EQ(options.has_value(), c.error.empty()) << shown;
    if (!options) {
      EXPECT_NE(options.error().text().find(c.error), std::string::npos) << options.error().text();
      continue;
    }
    EXPECT_EQ(options->trusted_proxies, c.networks) << shown;
  }
}

TEST(Options, UsageNamesEachOptionOnce) {
  const std::string text = usage();
  for (const auto& option : option_table()) {
    // The leading newline and indent tie the match to the start of an entry, and the space after
    // the name keeps --store from matching --store-pool-size.
    const std::string flag = "\n  --" + std::string(option.name) + " " + std::string(option.value);
    const size_t first = text.find(flag);
    ASSERT_NE(first, std::string::npos) << flag;
    EXPECT_EQ(text.find(flag, first + 1), std::string::npos) << flag;
  }
  // Steps through the text line by line: end is the newline that closes the current line, so end -
  // start is its width without it, and the next line starts one past it.
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    EXPECT_LE(end - start, 100u) << text.substr(start, end - start);
  }
}

// The name is upper-cased, its dashes become underscores, and QUILLET_SERVER_ goes in front. An
// option called url would therefore turn into QUILLET_SERVER_URL, which the loop below rules out.
TEST(Options, EnvironmentNames) {
  EXPECT_EQ(environment_name("max-body-bytes"), "QUILLET_SERVER_MAX_BODY_BYTES");
  EXPECT_EQ(environment_name("tls-cert"), "QUILLET_SERVER_TLS_CERT");
  // The client's variable is nobody's here.
  for (const auto& option : option_table()) EXPECT_NE(environment_name(option.name), "QUILLET_SERVER_URL");
}

// Options from a config file, the environment and the command line, and how they combine.
TEST(Options, FileEnvironmentAndFlags) {
  // Flags beat the environment, and the environment beats the file. Lists follow the same order as
  // a whole: a higher source replaces the list below it, and only repeats of the flag itself add
  // up. File values must have the right TOML type, so a quoted "10" is no number, and file errors
  // carry a line counted from 1. A wrong value in the file is refused even when a flag would have
  // overridden it.
  const struct {
    std::string name;
    std::string file;  // the config file's text; none when empty
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> args;
    std::string error;  // a piece of the refusal; empty: taken
    // These defaults equal what parsing gives with nothing set, so a row states only the fields it
    // changes.
    uint64_t max_body_bytes = uint64_t{1} << 30;
    std::vector<std::string> networks{};
    bool metrics = true;
  } cases[] = {
      {"file", "max-body-bytes = 10\nmetrics = \"off\"\nupstream-networks = [\"10.0.0.0/8\", \"::1\"]\n", {}, {}, "",
       10, {"10.0.0.0/8", "::1"}, false},
      {"environment over file", "max-body-bytes = 10\n", {{"QUILLET_SERVER_MAX_BODY_BYTES", "20"}}, {}, "", 20},
      {"flag over environment", "max-body-bytes = 10\n", {{"QUILLET_SERVER_MAX_BODY_BYTES", "20"}},
       {"--max-body-bytes", "30"}, "", 30},
      {"a list from a higher source replaces, repeated flags add",
       "upstream-networks = [\"10.0.0.0/8\"]\n", {{"QUILLET_SERVER_UPSTREAM_NETWORKS", "11.0.0.0/8"}},
       {"--upstream-networks", "12.0.0.0/8", "--upstream-networks", "13.0.0.0/8"}, "", uint64_t{1} << 30,
       {"12.0.0.0/8", "13.0.0.0/8"}},
      {"a list from the environment replaces the file's", "upstream-networks = [\"10.0.0.0/8\"]\n",
       {{"QUILLET_SERVER_UPSTREAM_NETWORKS", "11.0.0.0/8,12.0.0.0/8"}}, {}, "", uint64_t{1} << 30,
       {"11.0.0.0/8", "12.0.0.0/8"}},
      {"unknown and empty variables are ignored", "",
       {{"QUILLET_SERVER_URL", "http://x"}, {"QUILLET_SERVER_BOGUS", "1"}, {"QUILLET_SERVER_MAX_BODY_BYTES", ""}}, {},
       ""},
      {"a bad variable is named", "", {{"QUILLET_SERVER_MAX_BODY_BYTES", "1k"}}, {},
       "invalid value '1k' for QUILLET_SERVER_MAX_BODY_BYTES: expected a number of bytes"},
      {"unknown key", "metrics = \"on\"\nbogus = 1\n", {}, {}, "/etc/q.toml:2: unknown key 'bogus'"},
      {"the file cannot name another", "config = \"/other.toml\"\n", {}, {}, "/etc/q.toml:1: unknown key 'config'"},
      {"a section is no option", "\n[server]\nlisten = \"127.0.0.1:1\"\n", {}, {}, "/etc/q.toml:2: unknown key 'server'"},
      {"number as a string", "\n\nmax-body-bytes = \"10\"\n", {}, {},
       "/etc/q.toml:3: key 'max-body-bytes': expected an integer"},
      {"word as a number", "auth = 1\n", {}, {}, "/etc/q.toml:1: key 'auth': expected a string"},
      {"list as a string", "trusted-proxies = \"10.0.0.0/8\"\n", {}, {},
       "/etc/q.toml:1: key 'trusted-proxies': expected an array of strings"},
      {"list of numbers", "trusted-proxies = [1]\n", {}, {},
       "/etc/q.toml:1: key 'trusted-proxies': expected an array of strings"},
      {"a bad value names the key", "max-connections = 0\n", {}, {},
       "/etc/q.toml:1: invalid value '0' for key 'max-connections': expected a positive number"},
      {"negative number", "max-body-bytes = -1\n", {}, {}, "invalid value '-1' for key 'max-body-bytes'"},
      {"bad listen address", "listen = \"nowhere\"\n", {}, {},
       "/etc/q.toml:1: invalid value 'nowhere' for key 'listen': expected HOST:PORT"},
      {"TOML syntax", "max-body-bytes = 10\nmetrics = \n", {}, {}, "/etc/q.toml:2: "},
      {"a flag does not excuse a bad file", "max-body-bytes = \"x\"\n", {}, {"--max-body-bytes", "5"},
       "key 'max-body-bytes': expected an integer"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // The row's own variables stay as they are; HOME is added only so that the data directory can
    // be worked out.
    env.emplace("HOME", "/home/u");
    std::vector<std::string> args = c.args;
    if (!c.file.empty()) {
      // Both go in at the front, path first and flag second, so the arguments end up as --config,
      // the path, then the row's own.
      args.insert(args.begin(), "/etc/q.toml");
      args.insert(args.begin(), "--config");
    }
    // The reader hands back the row's text and checks the path it was asked for, so nothing is
    // read from disk. Rows without a file pass no --config and have no text to hand back.
    auto options = parse_options(args, fixed_environment(env), [&](const std::string& path) -> Outcome<std::string> {
      EXPECT_EQ(path, "/etc/q.toml");
      return c.file;
    });
    ASSERT_EQ(options.has_value(), c.error.empty()) << c.name << ": " << (options ? "" : options.error().text());
    if (!options) {
      EXPECT_NE(options.error().text().find(c.error), std::string::npos) << c.name << ": " << options.error().text();
      continue;
    }
    EXPECT_EQ(options->max_body_bytes, c.max_body_bytes) << c.name;
    EXPECT_EQ(options->upstream_networks, c.networks) << c.name;
    EXPECT_EQ(options->metrics, c.metrics) << c.name;
  }
}

TEST(Options, ConfigFileNamedByFlagOrEnvironment) {
  // Each path asked for is recorded, so the test can tell which file was read and also that no
  // other was.
  std::vector<std::string> read;
  auto reader = [&](const std::string& path) -> Outcome<std::string> {
    read.push_back(path);
    if (path == "/missing.toml") return fail("cannot read the config file /missing.toml: No such file or directory");
    return std::string("workers = 3\n");
  };
  auto from_env = parse_options({}, fixed_environment({{"HOME", "/h"}, {"QUILLET_SERVER_CONFIG", "/e.toml"}}), reader);
  ASSERT_TRUE(from_env) << from_env.error().text();
  EXPECT_EQ(from_env->workers, 3u);
  auto flag_wins = parse_options({"--config=/f.toml"},
                                 fixed_environment({{"HOME", "/h"}, {"QUILLET_SERVER_CONFIG", "/e.toml"}}), reader);
  ASSERT_TRUE(flag_wins);
  // One path for each of the two parses: had the second also read the file named by the
  // environment, /e.toml would appear twice. This check must stay ahead of the next parse, which
  // adds /missing.toml to the list.
  EXPECT_EQ(read, (std::vector<std::string>{"/e.toml", "/f.toml"}));
  auto missing = parse_options({"--config", "/missing.toml"}, env_with_home(), reader);
  ASSERT_FALSE(missing);
  // The reader's own failure must reach the caller with the path still in it.
  EXPECT_NE(missing.error().text().find("/missing.toml"), std::string::npos);
  // Read from the file system by default.
  auto absent = parse_options({"--config", "/nonexistent/quillet-server.toml"}, env_with_home());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "cannot read the config file /nonexistent/quillet-server.toml: No such file or directory");
}

// Certificate and key are accepted only as a pair. An empty certificate name gets its own message
// even though both flags are present.
TEST(Options, TlsAndLogFormat) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem", "--log-format", "json"}, ""},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-key", "k.pem"}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", "", "--tls-key", "k.pem"}, "must not be empty"},
      {{"--log-format", "xml"}, "expected text or json"},
  };
  for (const auto& c : cases) {
    auto options = parse_options(c.args, env_with_home());
    ASSERT_EQ(options.has_value(), c.error.empty()) << c.args[0];
    if (!options) {
      EXPECT_NE(options.error().text().find(c.error), std::string::npos) << options.error().text();
      continue;
    }
    // Only the first row gets this far, so its values are written out here. Another accepted row
    // would need the same three values or fields of its own.
    EXPECT_EQ(options->tls_cert, "c.pem");
    EXPECT_EQ(options->tls_key, "k.pem");
    EXPECT_EQ(options->log_format, LogFormat::kJson);
  }
  auto defaults = parse_options({}, env_with_home());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->tls_cert);
  EXPECT_EQ(defaults->log_format, LogFormat::kText);
}

// --store decides where the store is, before QUILLET_SERVER_STORE; --data-dir keeps its value.
TEST(Options, Store) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> store;  // nullopt: refused
  } cases[] = {
      {{}, {}, ""},
      {{"--store", "postgresql://q@db/q", "--data-dir", "/d"}, {}, "postgresql://q@db/q"},
      {{}, {{"QUILLET_SERVER_STORE", "sqlite:/s/q.db"}}, "sqlite:/s/q.db"},
      {{"--store=sqlite:/a.db"}, {{"QUILLET_SERVER_STORE", "postgresql://db/q"}}, "sqlite:/a.db"},
      {{"--store", "mysql://db/q"}, {}, std::nullopt},
      {{}, {{"QUILLET_SERVER_STORE", "db/q"}}, std::nullopt},
      {{"--store", "sqlite:"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.emplace("HOME", "/home/u");
    auto options = parse_options(c.args, fixed_environment(env));
    ASSERT_EQ(options.has_value(), c.store.has_value()) << (c.args.empty() ? "env" : c.args.back());
    if (!options) continue;
    EXPECT_EQ(options->store, *c.store);
    // More than two arguments singles out the one row that passes --data-dir. A new row of that
    // length would have to use /d as well.
    EXPECT_EQ(options->data_dir, c.args.size() > 2 ? "/d" : "/home/u/.local/share/quillet-server");
  }

  auto defaults = parse_options({}, env_with_home());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->store_pool_size, 8u);
  EXPECT_EQ(defaults->store_connect_timeout_seconds, 5u);
  auto given = parse_options({"--store-pool-size", "2", "--store-connect-timeout=1"}, env_with_home());
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(given->store_pool_size, 2u);
  EXPECT_EQ(given->store_connect_timeout_seconds, 1u);
  // A pool needs at least one connection and the timeout at least one second, so zero is refused
  // for both.
  EXPECT_FALSE(parse_options({"--store-pool-size", "0"}, env_with_home()));
  EXPECT_FALSE(parse_options({"--store-connect-timeout", "0"}, env_with_home()));
}

}  // namespace
}  // namespace quillet::server
