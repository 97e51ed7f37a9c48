/*
 * Prepares notification text, escaping it only for servers that read markup.
 */
#include "shell/notification_body.hpp"

namespace pmx::shell {

std::string notification_body(std::string_view text, bool server_reads_markup) {
  return server_reads_markup ? markup_escaped(text) : std::string(text);
}

std::string markup_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the '&' of an entity just written is not escaped
  // again. UTF-8 bytes outside ASCII pass unchanged.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pmx::shell
