/*
 * Turns a request path into a file of the embedded table and unpacks it for the page. get() has
 * resolve() clean the path and pick an entry, then decompresses that entry and derives the content
 * type from its key and its unpacked bytes. The table is read in place and must be sorted, because
 * lookups are binary searches.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "common/log.hpp"

namespace pmx::shell {
namespace {

constexpr std::string_view kEntry = kEntryPage;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

// Looks in the last path segment alone, so "/v1.2/page" has no extension while "/app.min.js" gives
// "js".
std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two characters after the percent sign: "%41%4" becomes "A%4".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  const std::string_view ext = extension_of(key);
  if (ext == "svg") return "image/svg+xml";
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, "wOFF") || starts_with_bytes(bytes, "wOF2")) return "application/font-woff";
  // The length is spelled out because a plain literal would end at its first zero byte, leaving an
  // empty prefix that matches any file.
  if (starts_with_bytes(bytes, std::string_view("\x00\x01\x00\x00\x00", 5)) || starts_with_bytes(bytes, "OTTO"))
    return "application/font-sfnt";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "txt") return "text/plain";
  if (ext == "bin") return "application/octet-stream";
  return "text/html";
}

// lower_bound yields the first path not less than the key, which may be a different file, hence
// the equality test.
const EmbeddedFile* AssetTable::find(std::string_view key) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), key,
                                   [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
  return it != files_.end() && it->path == key ? &*it : nullptr;
}

const EmbeddedFile* AssetTable::resolve(std::string_view request_path) const {
  // Cut before decoding, so an escaped "%3F" stays part of the path rather than starting a query.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = percent_decode(path);
  if (key.empty()) key = kEntry;
  if (key.front() != '/') key.insert(key.begin(), '/');

  const EmbeddedFile* file = find(key);
  // "/settings/" is tried as "/settings", "/settings.html", "/settings/index.html" and last as the
  // entry page.
  for (const std::string& candidate : {key + ".html", key + "/index.html", std::string(kEntry)}) {
    if (file) break;
    file = find(candidate);
  }
  return file;
}

std::optional<Asset> AssetTable::get(std::string_view request_path) const {
  const EmbeddedFile* file = resolve(request_path);
  if (!file) {
    log::error("pelmarotix_lib::shell", "[shell][assets] entry_page_missing path={}", request_path);
    return std::nullopt;
  }
  auto bytes = decompress(*file);
  if (!bytes) {
    log::error("pelmarotix_lib::shell", "[shell][assets] decompress_failed key={}", file->path);
    return std::nullopt;
  }
  // Uses the key that answered, not the request, so a route that falls back to the entry page is
  // typed as HTML.
  std::string type = content_type_for(file->path, *bytes);
  return Asset{std::string(file->path), std::move(*bytes), std::move(type)};
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(file.data.size(), reinterpret_cast<const uint8_t*>(file.data.data()),
                                              &size, reinterpret_cast<uint8_t*>(out.data()));
  // Output longer than the recorded size already fails in the decoder; shorter output is caught by
  // the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

}  // namespace pmx::shell
