#pragma once
// The interface served from the program itself: lookup of a request path in
// the embedded table, decompression, and the content type of the answer.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_file.hpp"

namespace pmx::shell {

// The table key of the interface's page.
inline constexpr std::string_view kEntryPage = "/index.html";

struct Asset {
  std::string key;           // the table key that answered
  std::string bytes;         // decompressed file
  std::string content_type;  // "text/html", "text/javascript", ...
};

// Percent-decodes a URL path; malformed escapes are kept as they are.
std::string percent_decode(std::string_view path);

// By the file's signature first (PNG, WOFF/WOFF2, TTF), then by the key's extension.
std::string content_type_for(std::string_view key, std::string_view bytes);

class AssetTable {
 public:
  // `files` must be sorted by path (the generator writes them so).
  explicit AssetTable(std::span<const EmbeddedFile> files) : files_(files) {}

  // The request's path (query and fragment are dropped here too). Unknown
  // routes answer the entry page, so the interface's own routes reload.
  std::optional<Asset> get(std::string_view request_path) const;
  // The file that answers the request path, by the same rules, without
  // decompressing it; nullptr when the table has no entry page.
  const EmbeddedFile* resolve(std::string_view request_path) const;

  const EmbeddedFile* find(std::string_view key) const;
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// Brotli decompression of one stored file; nullopt when the data is damaged.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace pmx::shell
