#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pmx::paths {
namespace {

// Sets or clears one variable for the life of the object, restoring it after.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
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
