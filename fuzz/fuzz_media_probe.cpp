// A file's own texts (its name, a tag's name and value, a stream language) as
// the companion lister prints them into its JSON listing, escaped as it
// escapes them: whatever they hold, the tracks, delays and duration read are
// those of the same listing with harmless texts. The input holds the four
// texts separated by NUL bytes.
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "task/media_decoder/ffprobe.hpp"

using namespace pmx::task::media_decoder;

namespace {

// The lister's escaping: quote, backslash and the usual control characters
// by name, the other control characters as \u00XX, every other byte as it is.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
  return out + "\"";
}

// Two audio tracks, the second 0.5 s late, beside a video stream.
std::string listing(const std::array<std::string_view, 4>& texts) {
  const auto& [name, key, value, language] = texts;
  return fmt::format(
      R"({{
    "streams": [
        {{ "index": 0, "codec_type": "video", "start_time": "1.400000", "duration": "30.000000",
          "tags": {{ {2}: {3} }} }},
        {{ "index": 1, "codec_type": "audio", "start_time": "1.400000", "duration": "2.000000",
          "tags": {{ "language": {1}, {2}: {3} }} }},
        {{ "index": 2, "codec_type": "audio", "start_time": "1.900000", "duration": "2.000000",
          "tags": {{ "language": {1} }} }}
    ],
    "format": {{ "filename": {0}, "nb_streams": 3, "start_time": "1.400000", "duration": "30.000000",
        "tags": {{ {2}: {3}, "title": {3} }} }}
}}
)",
      quoted(name), quoted(language), quoted(key), quoted(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = pmx::fuzz::text(data, size);
  std::array<std::string_view, 4> texts{};
  for (auto& text : texts) {
    const auto end = input.find('\0');
    text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  }
  // A tag named "language" is the language itself; it and an empty key stay harmless.
  if (texts[1] == "language" || texts[1].empty()) texts[1] = "comment";
  static const auto expected = parse_probe_listing(listing({"file:a.mkv", "comment", "x", "eng"}), "");
  const auto read = parse_probe_listing(listing(texts), "");
  if (!expected || !read) std::abort();
  if (read->tracks != expected->tracks || read->duration_secs != expected->duration_secs) std::abort();
  return 0;
}
