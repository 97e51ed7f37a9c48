/*
 * Gives a test an empty directory named after its process, suite and test, and lets it change an
 * environment variable until the end of a scope.
 */
#pragma once
// A scratch directory per test and a scoped environment variable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pmx::test {

inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  // This is null outside a running test, so call the function only from within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                     info->name();
  // Parameterized test names contain slashes, which would otherwise create nested directories.
  for (auto& c : name)
    if (c == '/') c = '_';
  const auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace pmx::test
