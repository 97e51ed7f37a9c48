#include "ai_content/normalize_url.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "net/url.hpp"

namespace pmx::ai_content {
namespace {

// Strips Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  int32_t start = 0;
  const auto length = static_cast<int32_t>(s.size());
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(b, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(b, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view typed) {
  const std::string_view text = strip_slashes(trim_unicode(typed));
  if (text.find_first_of("<>\\{}") != std::string_view::npos) return std::nullopt;
  if (has_control(text)) return std::nullopt;
  std::string lowered(text);
  for (auto& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const char* encoded : {"%7b", "%7d", "%3c", "%3e"})
    if (lowered.find(encoded) != std::string::npos) return std::nullopt;

  auto url = net::parse_http_url(text);
  if (!url) return std::nullopt;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const auto rest = text.substr(sep + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return std::nullopt;
  }
  if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return std::nullopt;
  if (strip_slashes(url->path).ends_with("/chat/completions")) return std::nullopt;
  return std::string(strip_slashes(url->href()));
}

}  // namespace pmx::ai_content
