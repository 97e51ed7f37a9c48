/*
 * Loads a model's text files in two stages, each passing failure on as text through std::expected.
 * read_utf8_file fetches the bytes and lets them out only after valid_utf8 accepts them;
 * load_tokens then parses that text as a JSON string array, with a different prefix for read and
 * parse failures.
 */
#include "transcribe_core/model/tokens.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"

namespace pmx::transcribe_core {

namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n counts the continuation bytes still to come and cp collects the code point's bits,
    // starting with those in the lead byte.
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is invalid, and this test also keeps the next
      // read in bounds.
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bits are not enough: overlong forms (C0 80 decodes to 0 in two bytes), values
    // above 0x10FFFF and the UTF-16 surrogates are refused too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  if (!valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::expected<std::vector<std::string>, std::string> load_tokens(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("读取 tokens.json 失败: {}", text.error()));
  auto tokens = json::read_text<std::vector<std::string>>(*text);
  if (!tokens) return std::unexpected(fmt::format("解析 tokens.json 失败: {}", tokens.error()));
  return std::move(*tokens);
}

}  // namespace pmx::transcribe_core
