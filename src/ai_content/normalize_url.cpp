/*
 * Turns a typed base address into one canonical string, or refuses it. The raw text is checked
 * first, for signs that parsing could rewrite or hide; then net::parse_http_url takes it apart and
 * the parts are checked. The result is built from the parsed form, not from what was typed.
 */
#include "ai_content/normalize_url.hpp"
#include "common/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "net/url.hpp"

namespace pmx::ai_content {
namespace {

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
  // White space goes first, or the slash in "/v1/ " would not be at the end.
  const std::string_view text = strip_slashes(trim_unicode(typed));
  if (text.find_first_of("<>\\{}") != std::string_view::npos) return std::nullopt;
  if (has_control(text)) return std::nullopt;
  // Lower-cased just for this search, so that %7B and %7b are both found. The parser gets the text
  // in its own case, since paths can differ by case.
  std::string lowered(text);
  for (auto& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const char* encoded : {"%7b", "%7d", "%3c", "%3e"})
    if (lowered.find(encoded) != std::string::npos) return std::nullopt;

  auto url = net::parse_http_url(text);
  if (!url) return std::nullopt;
  // An "@" with no name before it leaves the user name empty, so it is looked for in the raw text,
  // up to the first "/". One in the path is allowed.
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const auto rest = text.substr(sep + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return std::nullopt;
  }
  if (url->host.empty() || !url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return std::nullopt;
  // Requests add their own path to the base, as the model listing does with "/models", so a full
  // endpoint cannot serve as one.
  if (strip_slashes(url->path).ends_with("/chat/completions")) return std::nullopt;
  // Without its last slash the base can be joined to "/models" with a single "/".
  return std::string(strip_slashes(url->href()));
}

}  // namespace pmx::ai_content
