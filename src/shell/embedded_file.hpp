#pragma once
// One file carried inside the program; tables of them are generated at build time.
#include <cstddef>
#include <span>
#include <string_view>

namespace pmx::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/..."
  std::string_view data;  // stored bytes (Brotli-compressed for the interface)
  std::size_t size;       // size of the original file
};

namespace generated {
std::span<const EmbeddedFile> web_assets();     // the interface build
std::span<const EmbeddedFile> config_files();   // config/ (application configuration)
}  // namespace generated

}  // namespace pmx::shell
