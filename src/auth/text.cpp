/*
 * Trims text and checks, repairs and shortens UTF-8. Checking and repairing walk the input through
 * sequence(), which gives the length of a valid sequence or the number of bytes to skip. trim and
 * first_chars return views into the caller's text, which must outlive them.
 */
#include "auth/text.hpp"

namespace pmx::auth::text {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the valid sequence at the start of `s`, or 0 with `bad` set to the
// length of the maximal invalid prefix (at least 1).
std::size_t sequence(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // The narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). C0, C1 and F5 upwards start nothing valid.
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char lower = i == 1 ? lo : 0x80;
    const unsigned char upper = i == 1 ? hi : 0xBF;
    if (b(i) < lower || b(i) > upper) return 0;
    // For E2 82 41, 82 is accepted and `bad` becomes 2; 41 then fails, so it is read afresh as
    // "A".
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t bad;
    const std::size_t n = sequence(s, bad);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad;
    const std::size_t n = sequence(s, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always advances.
      s.remove_prefix(bad);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < s.size() && chars < count; ++chars) {
    // Steps over the lead byte, then its continuation bytes, so the cut never splits a character.
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  }
  return s.substr(0, pos);
}

}  // namespace pmx::auth::text
