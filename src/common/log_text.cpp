#include "common/log_text.hpp"

#include <fmt/format.h>

namespace pmx::log {

std::size_t append_escaped(std::string& out, std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
  } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
    return 2;
  } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
    out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
    return 3;
  } else {
    out.push_back(static_cast<char>(c));
  }
  return 1;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += append_escaped(out, text, i);
  return out;
}

std::string log_safe(std::string_view message, std::size_t keep) {
  auto redacted = redact_prefix(message, keep, {.escape = true});
  std::string& out = redacted.text;
  if (redacted.consumed < message.size())
    fmt::format_to(std::back_inserter(out), " [\u2026 {} bytes left out]", message.size() - redacted.consumed);
  return std::move(out);
}

}  // namespace pmx::log
