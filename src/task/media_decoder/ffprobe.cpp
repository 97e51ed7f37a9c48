/*
 * Lists a file's streams by running the tool's companion and turning its JSON into the tracks and
 * duration that the decode starts from. probe_listing runs it with probe_args and, only after a
 * successful exit, passes both outputs to parse_probe_listing: standard output holds the data,
 * standard error the warnings that tell whether the duration can be used. Fields that are absent
 * or malformed count as unknown instead of failing the listing.
 */
#include "task/media_decoder/ffprobe.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/utf8.hpp"
#include "common/test_variables.hpp"
#include "task/media_decoder/tool_run.hpp"

namespace pmx::task::media_decoder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The companion writes times as decimal texts ("1.400000"); "N/A" or an
// absent field is no time.
std::optional<double> seconds_field(const json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "1.4s" gives none, not 1.4.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The demuxer's guess from the bit rate (headerless MP3, ADTS) is no measure:
// the scan counts those. The companion says so among its own warnings.
bool estimated(std::string_view messages) {
  return messages.find("] Estimating duration from bitrate") != std::string_view::npos;
}

}  // namespace

std::optional<fs::path> ffprobe_path(const fs::path& tool) {
  fs::path candidate;
  if (const char* env = test_variable("PELMAROTIX_FFPROBE")) {
    candidate = env;
  } else {
    candidate = tool.parent_path() / "pelmarotix-ffprobe";
  }
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no companion instead of
  // throwing. An empty variable ends here too.
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

// The level must stay at "warning" or above: estimated() searches standard error for a warning.
std::vector<std::string> probe_args(const fs::path& input) {
  // Only the fields read below: a file's tags, of any size, are never printed.
  return {"-hide_banner", "-v", "warning", "-of", "json", "-show_entries",
          "stream=index,codec_type,start_time,duration:format=start_time,duration", input_arg(input)};
}

std::expected<StreamListing, MediaDecodeError> parse_probe_listing(std::string_view text, std::string_view messages) {
  // Tags that are not UTF-8 come out as their raw bytes.
  const auto listing = json::parse(lossy_utf8(text), nullptr, false);
  // Malformed text parses to a discarded value, not an exception; it is no object, so it ends in
  // the "open" failure like an empty stream list.
  const json* streams = nullptr;
  if (listing.is_object()) {
    const auto found = listing.find("streams");
    if (found != listing.end() && found->is_array() && !found->empty()) streams = &*found;
  }
  if (streams == nullptr) return std::unexpected(failed("open", stderr_detail(messages)));
  static const json kNone = json::object();
  const auto format_found = listing.find("format");
  const json& format = format_found != listing.end() && format_found->is_object() ? *format_found : kNone;
  const double container_start = seconds_field(format, "start_time").value_or(0.0);

  StreamListing result;
  std::unordered_set<std::size_t> taken;
  std::optional<double> latest_end;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    const auto type = stream.find("codec_type");
    const auto index = stream.find("index");
    if (type == stream.end() || *type != "audio" || index == stream.end() || !index->is_number_unsigned()) continue;
    const auto number = index->get<std::size_t>();
    if (!taken.insert(number).second) continue;
    // With the container at 1.4, a track at 1.9 is delayed by 0.5; one without a start gives -1.4,
    // which becomes 0.
    const double delay = seconds_field(stream, "start_time").value_or(0.0) - container_start;
    const AudioTrack track{number, delay > 0.0 ? delay : 0.0};
    result.tracks.push_back(track);
    if (const auto length = seconds_field(stream, "duration"); length && *length > 0.0) {
      // A delay of 0.5 and a length of 10 end at 10.5; a later track ending at 10.2 leaves that
      // unchanged.
      latest_end = std::max(latest_end.value_or(0.0), track.delay_secs + *length);
    }
  }
  if (result.tracks.empty()) return std::unexpected(MediaDecodeError{MediaDecodeError::Kind::NoAudioTrack, {}});
  // An estimate discards the track ends as well; without a duration the decode falls back on the
  // scan.
  if (!estimated(messages)) {
    const auto container = seconds_field(format, "duration");
    result.duration_secs = latest_end ? latest_end : container;
    // The negated test also drops NaN, which from_chars accepts.
    if (result.duration_secs && !(*result.duration_secs > 0.0)) result.duration_secs.reset();
  }
  return result;
}

std::expected<StreamListing, MediaDecodeError> probe_listing(const fs::path& probe, const fs::path& input,
                                                             const CancelCheck& cancelled) {
  auto output = run_to_end(probe, probe_args(input), true, cancelled, listing_limit());
  if (!output) return std::unexpected(output.error());
  // Checked before parsing, so partial JSON from a failed run is never taken for a listing.
  if (!output->status.success()) {
    return std::unexpected(MediaDecodeError{
        MediaDecodeError::Kind::DecodeFailed,
        fmt::format("status={} stderr={}", output->status.text(), stderr_detail(output->err))});
  }
  return parse_probe_listing(output->out, output->err);
}

}  // namespace pmx::task::media_decoder
