/*
 * Classifies UTF-8 one sequence at a time and repairs or trims text on top of that. lossy_utf8
 * walks the input by the lengths utf8_sequence returns, while trim_unicode decodes with ICU's
 * macros instead. The trimmed result is a view into the caller's bytes, so it must not outlive
 * them.
 */
#include "common/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace pmx {

std::size_t utf8_sequence(std::string_view bytes, std::size_t i, bool& valid) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  std::size_t need = 0;
  // Bounds for the first continuation byte only; later ones take 80 to BF. E0 and F0 raise lo to
  // bar overlong forms, ED lowers hi to bar surrogates, and F4 lowers it to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b < 0x80) {
    valid = true;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  std::size_t len = 1;
  valid = need > 0;
  for (std::size_t k = 0; valid && k < need; ++k) {
    if (i + len >= bytes.size()) {
      valid = false;
      break;
    }
    const auto c = static_cast<unsigned char>(bytes[i + len]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
      valid = false;
      break;
    }
    // Only accepted bytes count, so the offending one starts the next sequence: E2 82 41 gives an
    // invalid length of 2, then a valid 41.
    ++len;
  }
  return len;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = false;
    const std::size_t len = utf8_sequence(bytes, i, valid);
    if (valid) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace pmx
