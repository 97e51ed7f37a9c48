#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace pmx::paths {
namespace {

using test::ScopedEnv;

TEST(Paths, UserDataDirectoryFollowsTheDesktopRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;  // none: an error
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"relative/data", "relative/home", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = user_data_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(*dir, *c.expected);
      EXPECT_EQ(*app_data_dir("app.pelmarotix"), std::filesystem::path(*c.expected) / "app.pelmarotix");
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(app_data_dir("app.pelmarotix").error(), dir.error());
    }
  }
}

TEST(Paths, ResourcesSitBesideAProgramOutsideABinFolder) {
  // The test program lives in the build tree, not in <prefix>/bin.
  const auto dir = resource_dir("pelmarotix");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_NE(dir->filename(), "bin");
}

}  // namespace
}  // namespace pmx::paths
