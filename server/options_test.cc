#include "options.h"

#include <gtest/gtest.h>

namespace quillet::server {
namespace {

Environment env_with_home() { return fixed_environment({{"HOME", "/home/u"}}); }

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

TEST(Options, DataDirPrefersXdgDataHome) {
  auto options = parse_options({}, fixed_environment({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}}));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->data_dir, "/x/quillet-server");
  EXPECT_FALSE(parse_options({}, fixed_environment({})));
}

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
    EXPECT_EQ(options->auth_required, c.required) << c.args[0] << " " << c.args.back();
  }
}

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

TEST(Options, Rejected) {
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "127.0.0.1"},        {"--listen", "example.com:80"}, {"--listen", "127.0.0.1:65536"},
      {"--auth", "maybe"},              {"--max-body-bytes", "-1"},     {"--max-body-bytes", "1k"},
      {"--public-url", "ftp://x/"},     {"--public-url", "not a url"},  {"--data-dir", ""},
      {"--listen"},                     {"--bogus"},
  };
  for (const auto& args : cases) EXPECT_FALSE(parse_options(args, env_with_home())) << args[0];
}

TEST(Options, TransportLimits) {
  auto defaults = parse_options({}, env_with_home());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->max_small_body_bytes, 65536u);
  EXPECT_EQ(defaults->max_held_body_bytes, uint64_t{4} << 30);
  EXPECT_EQ(defaults->max_connections, 4096u);
  EXPECT_EQ(defaults->idle_timeout_seconds, 60u);
  EXPECT_EQ(defaults->head_timeout_seconds, 30u);
  EXPECT_GE(defaults->workers, 1u);
  EXPECT_EQ(defaults->shutdown_grace_seconds, 30u);

  const struct {
    std::string name;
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
  };
  for (const auto& c : cases) {
    auto taken = parse_options({c.name, "7"}, env_with_home());
    ASSERT_TRUE(taken) << c.name;
    EXPECT_EQ((*taken).*c.field, 7u) << c.name;
    auto least = parse_options({c.name + "=" + c.least}, env_with_home());
    ASSERT_TRUE(least) << c.name;
    EXPECT_EQ((*least).*c.field, std::stoull(c.least)) << c.name;
    EXPECT_FALSE(parse_options({c.name, c.refused}, env_with_home())) << c.name << " " << c.refused;
  }
}

}  // namespace
}  // namespace quillet::server
