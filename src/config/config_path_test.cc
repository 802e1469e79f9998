/*
 * Checks which environment variable decides the configuration path and how the path is put
 * together. Each case passes its own fixed environment, so the variables of the machine running
 * the tests play no part.
 */
#include "config/config_path.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(ResolveConfigPath, FirstUsableVariableWins) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string path;
  };
  // The last case shows both ways to be skipped: "\xFF" is not valid UTF-8, and "\xE3\x80\x80" is
  // U+3000, a white space character, so APPDATA is reached. A leading space alone does not make a
  // value blank and stays in the path.
  const Case cases[] = {
      {{{"QUILLET_CONFIG_PATH", "/etc/q.json"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/etc/q.json"},
      {{{"QUILLET_CONFIG_PATH", " "}, {"XDG_CONFIG_HOME", "/x"}}, "/x/quillet/config.json"},
      {{{"QUILLET_CONFIG_PATH", " lead.json"}}, " lead.json"},
      {{{"XDG_CONFIG_HOME", "/x/"}, {"HOME", "/h"}, {"APPDATA", "/a"}}, "/x/quillet/config.json"},
      {{{"XDG_CONFIG_HOME", "relative"}}, "relative/quillet/config.json"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config/quillet/config.json"},
      {{{"HOME", "/home/u"}, {"APPDATA", "/a"}}, "/home/u/.config/quillet/config.json"},
      {{{"XDG_CONFIG_HOME", "\xFF"}, {"HOME", "\xE3\x80\x80"}, {"APPDATA", "C:/Users/u/AppData"}},
       "C:/Users/u/AppData/quillet/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = resolve_config_path(fixed_environment(c.env));
    ASSERT_TRUE(path.has_value());
    // Compares the stored text, because path equality goes by components and would let a doubled
    // separator pass.
    EXPECT_EQ(path->native(), c.path);
  }
}

TEST(ResolveConfigPath, FailsWhenNothingApplies) {
  // Covers variables that are unset as well as ones that are set but empty or blank.
  for (auto env : {fixed_environment({}), fixed_environment({{"QUILLET_CONFIG_PATH", ""}, {"HOME", "\t\n"}})}) {
    auto path = resolve_config_path(env);
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().is_message());
    EXPECT_EQ(path.error().text(), "could not resolve a config path; set QUILLET_CONFIG_PATH");
  }
}

}  // namespace
}  // namespace quillet
