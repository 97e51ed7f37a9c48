/*
 * Turns a byte stream cut at arbitrary points into server-sent events. feed() cuts each piece at
 * line ends, keeps an unfinished tail in line_, and passes complete lines to line(), which gathers
 * fields into event_ until a blank line sends it to the sink. The count in event_bytes_ runs over
 * the lines of one event, so feed() and line() enforce the same bound. State carries over from
 * call to call, so pieces must arrive in stream order.
 */
#include "net/sse_decoder.hpp"

#include <cstdint>
#include <cstring>

namespace pmx::net {
namespace {

// Validates UTF-8 the strict way (no overlongs, no surrogates, at most
// U+10FFFF); ASCII runs are skipped eight bytes at a time.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A set high bit in one of the eight bytes means a non-ASCII character is near, and the
      // byte-wise code below takes over.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The common case of CJK text: a three-byte sequence with no special lead.
    if (end - p >= 3 && ((c >= 0xE1 && c <= 0xEC) || c >= 0xEE) && c <= 0xEF && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      p += 3;
      continue;
    }
    std::size_t n;
    // Only the second byte has a range that depends on the lead: ED allows up to 9F, so ED A0 80,
    // the surrogate U+D800, fails, and E0 starts at A0 to shut out overlong forms.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else return false;
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

// The first CR or LF in `s`, or npos.
std::size_t find_line_end(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  const std::size_t limit = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
  // Searching for CR only before the LF keeps this scan within the current line; "a\rb\n" gives 1.
  const void* cr = std::memchr(s.data(), '\r', limit);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - s.data());
  return lf ? limit : std::string_view::npos;
}

}  // namespace

std::expected<bool, SseError> SseDecoder::feed(std::string_view bytes, const Sink& sink) {
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes.front() == '\n') bytes.remove_prefix(1);
  }
  while (!bytes.empty()) {
    const std::size_t end = find_line_end(bytes);
    if (end == std::string_view::npos) {
      // Checked before the append, so an endless line cannot grow line_ past the bound.
      if (event_bytes_ + line_.size() + bytes.size() > max_event_bytes_) return std::unexpected(SseError::EventTooLarge);
      line_.append(bytes);
      return true;
    }
    std::expected<bool, SseError> more;
    if (line_.empty()) {
      more = line(bytes.substr(0, end), sink);
    } else {
      if (event_bytes_ + line_.size() + end > max_event_bytes_) return std::unexpected(SseError::EventTooLarge);
      line_.append(bytes.substr(0, end));
      whole_.swap(line_);  // keeps both buffers' capacity for the next lines
      line_.clear();
      more = line(whole_, sink);
    }
    if (!more || !*more) return more;
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        // The LF of this CRLF may open the next piece; without the flag it would count as a blank
        // line and end the event early.
        skip_lf_ = true;
        return true;
      }
      if (bytes[end + 1] == '\n') bytes.remove_prefix(1);
    }
    bytes.remove_prefix(end + 1);
  }
  return true;
}

std::expected<bool, SseError> SseDecoder::line(std::string_view text, const Sink& sink) {
  // The test waits for the first complete line, so a mark split across pieces is already whole
  // here.
  if (at_start_) {
    at_start_ = false;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {  // a blank line ends the event
    const bool had_data = has_data_;
    pending_fields_ = has_data_ = false;
    event_bytes_ = 0;
    if (!had_data) {
      event_.type = "message";
      event_.data.clear();
      return true;
    }
    // Each data line added an LF: "a" and "b" gave "a\nb\n", which goes out as "a\nb".
    if (!event_.data.empty() && event_.data.back() == '\n') event_.data.pop_back();
    event_.id = last_id_;
    const bool more = sink(event_);
    event_.type = "message";
    event_.data.clear();
    return more;
  }
  if (event_bytes_ + text.size() > max_event_bytes_) return std::unexpected(SseError::EventTooLarge);
  if (!valid_utf8(text)) return std::unexpected(SseError::InvalidUtf8);
  // The extra one stands for the line end. Comments count too, so a long run of them without a
  // blank line also meets the bound.
  event_bytes_ += text.size() + 1;
  if (text.front() == ':') return true;  // a comment

  const std::size_t colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  pending_fields_ = true;
  if (field == "data") {
    event_.data.append(value);
    event_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    event_.type.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  }
  return true;
}

}  // namespace pmx::net
