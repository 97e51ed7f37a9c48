#pragma once
// Shared pieces of the libFuzzer targets: the input as text, and a file that
// holds it for the readers that only take a path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace pmx::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One scratch file per process, rewritten for every input.
inline const std::filesystem::path& input_file(const char* name) {
  static const std::filesystem::path path = [name] {
    const char* tmp = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("pmx-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
  }();
  return path;
}

inline const std::filesystem::path& write_input(const char* name, const std::uint8_t* data, std::size_t size) {
  const auto& path = input_file(name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

}  // namespace pmx::fuzz
