/*
 * Checks and trims the names that users give to files and speakers, working on decoded UTF-8
 * characters instead of bytes. Both public name checks go through normalize(), which trims, tests
 * for empty, then length, then refused characters, and returns a fresh copy. Decoding never fails:
 * a malformed byte becomes one placeholder character, so lengths stay defined for any input.
 */
#include "history/text_rules.hpp"

#include <algorithm>
#include <vector>

namespace pmx::history {
namespace {

// One decoded character and the bytes it took.
struct Decoded {
  char32_t value;
  std::size_t length;
};

// Neither white space nor in a refused set, so malformed bytes survive trimming, count towards the
// length and pass the name checks.
constexpr char32_t kInvalid = 0xFFFD;

// Needs at < text.size(), since the lead byte is read unchecked. The length returned is at least
// 1, which keeps the callers' loops moving. Example: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9,
// length 2.
Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F, minimum = 0x80;
  else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F, minimum = 0x800;
  else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07, minimum = 0x10000;
  else return {kInvalid, 1};
  // A sequence cut off by the end of the text gives up one byte only: a final E2 82 counts as two
  // characters.
  if (at + length > text.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalid, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are refused here; C0 80 decodes to 0,
  // below the minimum 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kInvalid, 1};
  return {value, length};
}

std::vector<Decoded> decode_all(std::string_view text) {
  std::vector<Decoded> out;
  for (std::size_t at = 0; at < text.size();) {
    out.push_back(decode(text, at));
    at += out.back().length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Tab, line feed and U+0085 are also white space, so at the ends of a name they are trimmed away;
// only inside it are they refused.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool refused_in_file_name(char32_t c) {
  return is_control(c) || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' ||
         c == U'?' || c == U'\\' || c == U'|';
}

bool refused_in_speaker_name(char32_t c) { return is_control(c) || c == 0x2028 || c == 0x2029; }

template <class Refused>
std::expected<std::string, HistoryError> normalize(std::string_view name, std::size_t max_length,
                                                   HistoryError::Kind empty, HistoryError::Kind too_long,
                                                   HistoryError::Kind invalid, Refused refused) {
  const auto trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(HistoryError(empty));
  const auto characters = decode_all(trimmed);
  // The length test comes first: an over-long name is reported as such even
  // when it also holds a refused character.
  if (characters.size() > max_length) return std::unexpected(HistoryError(too_long));
  if (std::any_of(characters.begin(), characters.end(), [&](const Decoded& d) { return refused(d.value); }))
    return std::unexpected(HistoryError(invalid));
  return std::string(trimmed);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode(text, begin);
    if (!is_white_space(d.value)) break;
    begin += d.length;
  }
  // The scan runs forward because bytes such as A0 also occur inside other characters. For "a b "
  // end moves to 1, then 3, and the last blank leaves it there.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const auto d = decode(text, at);
    at += d.length;
    if (!is_white_space(d.value)) end = at;
  }
  return text.substr(begin, end - begin);
}

std::size_t scalar_count(std::string_view text) { return decode_all(text).size(); }

std::expected<std::string, HistoryError> normalize_file_name(std::string_view name) {
  using K = HistoryError::Kind;
  return normalize(name, 255, K::FileNameEmpty, K::FileNameTooLong, K::FileNameInvalid, refused_in_file_name);
}

std::expected<std::string, HistoryError> normalize_speaker_name(std::string_view name) {
  using K = HistoryError::Kind;
  return normalize(name, 32, K::SpeakerNameEmpty, K::SpeakerNameTooLong, K::SpeakerNameInvalid,
                   refused_in_speaker_name);
}

}  // namespace pmx::history
