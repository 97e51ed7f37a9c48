#pragma once
// A directory of a test's own under the system's temporary directory: made
// empty and unique ("pmx-<tag>-XXXXXX"), removed with everything in it when
// the object goes. Declare it before anything that keeps files open in it.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pmx::test {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag = "test") {
    std::string pattern = (std::filesystem::temp_directory_path() / ("pmx-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace pmx::test
