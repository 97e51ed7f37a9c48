/*
 * Appends text to out as the inside of a JSON string, leaving the surrounding quotes to the
 * caller. Bytes that need no change are gathered into runs and copied together; each escape or
 * replacement first flushes the run before it, then starts a new run just after it.
 */
#include "common/json_text.hpp"

#include "common/utf8.hpp"

namespace pmx {

void append_json_string_body(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes still to copy as they are
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      bool valid = false;
      const std::size_t len = utf8_sequence(text, i, valid);
      if (valid) {
        i += len;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += len;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    ++i;
    run = i;
  }
  flush();
}

}  // namespace pmx
