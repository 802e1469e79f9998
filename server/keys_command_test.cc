/*
 * Checks how the arguments of `keys create` are read and refused. It calls only the parser, with
 * fixed environments, so no store is opened and the variables of the machine running it do not
 * matter.
 */
#include "keys_command.h"

#include <gtest/gtest.h>

namespace quillet::server {
namespace {

// Mixes both spellings of a value, "--workspace acme" and "--label=ci runner", to show that a
// value in its own word is not then read as an option.
TEST(KeysCommand, ReadsCreate) {
  const Environment env = fixed_environment({{"HOME", "/home/u"}});
  auto full = parse_keys_command({"create", "--workspace", "acme", "--label=ci runner", "--data-dir", "/d"}, env);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->workspace, "acme");
  EXPECT_EQ(full->label, "ci runner");
  EXPECT_EQ(full->data_dir, "/d");

  // Without --data-dir, the directory the server itself defaults to.
  auto least = parse_keys_command({"create", "--workspace=acme"}, env);
  // ASSERT rather than EXPECT: the lines after it dereference the outcome, which holds no value on
  // failure.
  ASSERT_TRUE(least) << least.error().text();
  EXPECT_EQ(least->data_dir, "/home/u/.local/share/quillet-server");
  EXPECT_FALSE(least->label);

  // The store as the server takes it: --store, else QUILLET_SERVER_STORE, else the data directory's.
  auto store = parse_keys_command({"create", "--workspace", "a", "--store", "postgresql://db/q"}, env);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->store, "postgresql://db/q");
  EXPECT_EQ(least->store, "");
  auto from_env = parse_keys_command(
      {"create", "--workspace", "a"},
      fixed_environment({{"HOME", "/home/u"}, {"QUILLET_SERVER_STORE", "sqlite:/s/q.db"}}));
  ASSERT_TRUE(from_env) << from_env.error().text();
  EXPECT_EQ(from_env->store, "sqlite:/s/q.db");

  // Neither case names a workspace, so both pass only if help returns before that check.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"create", "-h"}}) {
    auto help = parse_keys_command(args, env);
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
  }
}

TEST(KeysCommand, RefusesWhatItCannotDo) {
  const Environment env = fixed_environment({{"HOME", "/home/u"}});
  // `says` is a fragment of the expected message, so the wording around it may change. The slug of
  // 64 letters is one past the limit of 63.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "missing subcommand"},
      {{"delete"}, "unknown subcommand 'delete'"},
      {{"create"}, "missing --workspace"},
      {{"create", "--workspace"}, "missing value for --workspace"},
      {{"create", "--workspace", "Acme"}, "slug is 1 to 63"},
      {{"create", "--workspace", std::string(64, 'a')}, "slug is 1 to 63"},
      {{"create", "--workspace", "a", "--data-dir", ""}, "--data-dir must not be empty"},
      {{"create", "--workspace", "a", "--bogus", "x"}, "unknown option '--bogus'"},
      {{"create", "--workspace", "a", "--store", "db/q"}, "invalid store URL"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_keys_command(c.args, env);
    ASSERT_FALSE(parsed) << c.says;
    EXPECT_NE(parsed.error().text().find(c.says), std::string::npos) << parsed.error().text();
  }
  // With no HOME to build a default from, leaving out --data-dir is an error. The last line uses
  // the same empty environment with a store URL and succeeds, since the default directory is then
  // not looked up.
  auto no_home = parse_keys_command({"create", "--workspace", "a"}, fixed_environment({}));
  ASSERT_FALSE(no_home);
  EXPECT_NE(no_home.error().text().find("no data directory"), std::string::npos);
  EXPECT_TRUE(parse_keys_command({"create", "--workspace", "a", "--store", "postgresql://db/q"}, fixed_environment({})));
}

}  // namespace
}  // namespace quillet::server
