/*
 * Splits UTF-8 text into character tokens with their byte ranges. The tokens follow each other
 * without gaps or overlaps and cover the whole input, because a decoding step consumes at least
 * one byte even when it fails.
 */
#include "transcribe_core/numbers/token.hpp"

namespace pmx::transcribe_core::numbers {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at `pos`; returns its scalar value and byte length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
  // below 0x80, and is refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (pos + len > text.size()) return {kReplacement, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    // Only the lead byte is given up, so a valid character starting at the offending byte is still
    // decoded.
    if (!is_continuation(b)) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, len};
}

}  // namespace

std::vector<CharToken> tokenize(std::string_view text) {
  std::vector<CharToken> tokens;
  tokens.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [ch, len] = decode_at(text, pos);
    tokens.push_back({pos, pos + len, ch});
    pos += len;
  }
  return tokens;
}

}  // namespace pmx::transcribe_core::numbers
