// The media tool's stream listing, as a file's tags and name can shape it:
// the first line is the input as passed to the tool, the rest its listing.
// Every track taken is a stream line of the listing with its index, each
// index once, no delay is negative, and a listing that is not believed gives
// the one track without delay.
#include <charconv>
#include <set>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "task/media_decoder/ffmpeg.hpp"

using namespace pmx::task::media_decoder;

namespace {

// Whether some "Stream #0:<digits>" of the text reads as `index`.
bool lists_stream(std::string_view text, std::size_t index) {
  for (auto at = text.find("Stream #0:"); at != std::string_view::npos; at = text.find("Stream #0:", at + 1)) {
    std::size_t value = 0;
    const auto digits = text.substr(at + 10);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end != digits.data() && value == index) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = pmx::fuzz::text(data, size);
  const auto newline = input.find('\n');
  const auto url = input.substr(0, newline);
  const auto listing = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  (void)listed_duration_secs(listing, url);
  const auto tracks = parse_stream_listing(listing, url);
  if (!tracks) return 0;
  if (tracks->empty()) std::abort();
  std::set<std::size_t> seen;
  for (const auto& track : *tracks) {
    if (!seen.insert(track.index).second) std::abort();
    if (!(track.delay_secs >= 0.0)) std::abort();
    const bool untrusted = tracks->size() == 1 && track.index == 0 && track.delay_secs == 0.0;
    if (!untrusted && !lists_stream(listing, track.index)) std::abort();
  }
  return 0;
}
