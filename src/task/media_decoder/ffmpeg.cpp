#include "task/media_decoder/ffmpeg.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/test_variables.hpp"
#include "common/utf8.hpp"
#include "task/media_decoder/ffprobe.hpp"
#include "task/media_decoder/tool_run.hpp"

namespace pmx::task::media_decoder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::media_decoder";
constexpr std::size_t kDetailChars = 500;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lines split at "\n", a "\r" before it dropped too.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<double> read_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string MediaDecodeError::debug() const {
  switch (kind) {
    case Kind::FfmpegMissing: return "FfmpegMissing { detail: " + debug_quoted(detail) + " }";
    case Kind::NoAudioTrack: return "NoAudioTrack";
    case Kind::DecodeFailed: return "DecodeFailed { detail: " + debug_quoted(detail) + " }";
    case Kind::EmptyAudio: return "EmptyAudio";
    case Kind::Cancelled: return "Cancelled";
  }
  return "Cancelled";
}

MediaDecodeError failed(std::string_view stage, std::string detail) {
  log::warn(kTarget, "[task][media_decoder] failed stage={} detail={}", stage, detail);
  return {MediaDecodeError::Kind::DecodeFailed, std::move(detail)};
}

MediaDecodeError ffmpeg_missing(std::string detail) {
  log::error(kTarget, "[task][media_decoder] ffmpeg unavailable detail={}", detail);
  return {MediaDecodeError::Kind::FfmpegMissing, std::move(detail)};
}

MediaDecodeError tool_failed(std::string detail) {
  log::warn(kTarget, "[task][media_decoder] tool failed detail={}", detail);
  return {MediaDecodeError::Kind::FfmpegMissing, std::move(detail)};
}

MediaDecodeError spawn_failed(const std::error_code& error) {
  return ffmpeg_missing(fmt::format("spawn failed: {}", error.message()));
}

MediaDecodeError cancelled_error() { return {MediaDecodeError::Kind::Cancelled, {}}; }

std::expected<fs::path, MediaDecodeError> ffmpeg_path() {
  fs::path candidate;
  if (const char* env = test_variable("PELMAROTIX_FFMPEG")) {
    candidate = env;
  } else {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ffmpeg_missing(ec.message()));
    candidate = exe.parent_path() / "pelmarotix-ffmpeg";
  }
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) {
    return std::unexpected(ffmpeg_missing(fmt::format("path={}", lossy_utf8(candidate.native()))));
  }
  return candidate;
}

std::optional<double> start_secs(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto value = text.substr(at + key.size());
  value = value.substr(0, value.find_first_of(" ,"));
  return read_double(value);
}

std::string stderr_detail(std::string_view bytes) {
  const auto text = lossy_utf8(bytes);
  const auto trimmed = trim(text);
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < trimmed.size() && chars < kDetailChars) {
    ++end;
    while (end < trimmed.size() && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(trimmed.substr(0, end));
}

namespace {

// The tool prints control characters other than tab and line ends as "?";
// the name in the listing's header reads so.
std::string as_listed(std::string_view url) {
  std::string shown(url);
  for (auto& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x08 || (byte > 0x0D && byte < 0x20)) c = '?';
  }
  return lossy_utf8(shown);
}

// What the tool itself printed about input 0: its "Duration:" line and its
// "Stream #" lines, told apart by their place in the listing from the file's
// own texts that the tool prints too (the name in the header, tag names and
// values, stream languages), which may imitate them.
struct ListedInput {
  std::optional<std::string_view> duration;  // after "Duration:"
  std::vector<std::string_view> streams;     // from "Stream #"
  bool estimated = false;                    // the duration is a guess from the bit rate
  // A name printed with a line break in it: its lines cannot be told from the
  // tool's own, so nothing after it is taken as fact.
  bool untrusted = false;
  bool header = false;  // the tool opened the input and described it
};

// The text after "Stream #0:N", its "[0x…]" identifier and "(language)": the
// stream's kind and codec. The language is the file's own text and may hold
// anything, "): " included, but the codec text the tool adds never does:
// the last "): " closes the language. None when the language does not close
// on this line.
std::optional<std::string_view> stream_description(std::string_view rest) {
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
  }
  if (rest.starts_with("(")) {
    const auto close = rest.rfind("): ");
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(close + 3);
  }
  if (rest.starts_with(": ")) return rest.substr(2);
  return std::string_view{};
}

std::size_t indent_of(std::string_view line) {
  const auto first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? line.size() : first;
}

ListedInput read_listing(std::string_view text, std::string_view input_url) {
  ListedInput listed;
  // The header: "Input #0, <formats>, from '<the name we passed>':". The name
  // may hold line breaks, so the section starts after the whole name.
  std::size_t header = text.starts_with("Input #0, ") ? 0 : text.find("\nInput #0, ");
  if (header == std::string_view::npos) return listed;
  listed.header = true;
  if (header > 0) ++header;
  // Warnings of the demuxer come before the header.
  listed.estimated = text.substr(0, header).find("Estimating duration from bitrate") != std::string_view::npos;
  const auto quoted = ", from '" + as_listed(input_url) + "':";
  const auto named = text.find(quoted, header);
  const auto line_end = text.find('\n', header);
  if (named == std::string_view::npos || (line_end != std::string_view::npos && named > line_end)) {
    // Not the name we passed: its line breaks cannot be found.
    listed.untrusted = true;
    return listed;
  }
  auto section = text.substr(named + quoted.size());
  const auto header_end = section.find('\n');
  section = header_end == std::string_view::npos ? std::string_view{} : section.substr(header_end + 1);

  // The tool's own lines of the section: "Duration:" and "Stream #" at two
  // spaces, streams of a program also at four. Tags sit in "Metadata:"
  // blocks, deeper than their header; a tag value's line breaks are
  // continued deeper still, so only a tag name with a line break in it can
  // leave a block early. Such a name shows as an entry line without its ":",
  // as a second "Duration:" or one after a stream, or as streams out of
  // their order.
  std::string_view top;
  constexpr auto kNoBlock = std::string_view::npos;
  std::size_t metadata_indent = kNoBlock;  // of the open "Metadata:" line
  bool programs = false;
  const auto untrusted = [&listed] {
    listed.untrusted = true;
    return listed;
  };
  // Each entry has at most one "Metadata:" block, right after its line: a
  // second one came from a stream language with line breaks.
  std::size_t entry = 0;
  std::optional<std::size_t> entry_with_metadata;
  for (const auto line : lines_of(section)) {
    if (line.empty() && metadata_indent == kNoBlock) continue;
    const auto indent = indent_of(line);
    const auto body = line.substr(indent);
    if (metadata_indent != kNoBlock) {
      if (indent > metadata_indent || body.empty()) {
        if (body.find(':') == std::string_view::npos) return untrusted();
        continue;
      }
      metadata_indent = kNoBlock;
    }
    if (indent == 2) top = body;
    if (body == "Metadata:") {
      if (entry_with_metadata == entry) return untrusted();
      entry_with_metadata = entry;
      metadata_indent = indent;
      continue;
    }
    ++entry;
    const bool in_program = top.starts_with("Program ") || top == "No Program";
    programs = programs || in_program;
    if (indent == 2 && body.starts_with("Duration:")) {
      // The tool prints it once, before any stream: another one, or one
      // after a stream, came from a tag name.
      if (listed.duration || !listed.streams.empty()) return untrusted();
      listed.duration = body.substr(9);
    } else if ((indent == 2 || (indent == 4 && in_program)) && body.starts_with("Stream #")) {
      auto rest = body.substr(8);
      const bool input_zero = rest.starts_with("0:");
      if (input_zero) rest.remove_prefix(2);
      const auto digits = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
      if (input_zero && !stream_description(rest.substr(digits.size()))) return untrusted();
      // Outside programs the tool lists every stream once, in index order:
      // any other line came from a tag name.
      if (!programs) {
        std::size_t index = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (!input_zero || digits.empty() || ec != std::errc() || index != listed.streams.size()) return untrusted();
      }
      listed.streams.push_back(body);
    }
  }
  return listed;
}

}  // namespace

namespace {

// The time of a "Duration:" line ("01:02:03.45, …"); none unless positive.
std::optional<double> duration_of(std::string_view line) {
  auto value = trim_start(line);
  value = value.substr(0, value.find(','));
  // hours:minutes:seconds, the seconds with a fraction
  const auto first = value.find(':');
  const auto second = first == std::string_view::npos ? first : value.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  unsigned hours = 0;
  unsigned minutes = 0;
  const auto h = value.substr(0, first);
  const auto m = value.substr(first + 1, second - first - 1);
  if (h.empty() || m.empty()) return std::nullopt;
  if (const auto r = std::from_chars(h.data(), h.data() + h.size(), hours); r.ec != std::errc() || r.ptr != h.data() + h.size()) {
    return std::nullopt;
  }
  if (const auto r = std::from_chars(m.data(), m.data() + m.size(), minutes); r.ec != std::errc() || r.ptr != m.data() + m.size()) {
    return std::nullopt;
  }
  const auto seconds = read_double(value.substr(second + 1));
  if (!seconds || *seconds < 0.0) return std::nullopt;
  const double total = hours * 3600.0 + minutes * 60.0 + *seconds;
  return total > 0.0 ? std::optional<double>(total) : std::nullopt;
}

}  // namespace

namespace {

// Whether the tool said why it could not open the input: "<input>: <reason>"
// (for instance "Invalid data found when processing input"), or in later
// versions "Error opening input file <input>.", a line of its own each.
bool refused_by_tool(std::string_view text, std::string_view input_url) {
  const auto name = as_listed(input_url);
  const auto has_line = [text](const std::string& start) {
    return text.starts_with(start) || text.find("\n" + start) != std::string_view::npos;
  };
  return has_line(name + ": ") || has_line("Error opening input file " + name + ".");
}

}  // namespace

std::expected<std::vector<AudioTrack>, MediaDecodeError> parse_stream_listing(std::string_view listing,
                                                                              std::string_view input_url) {
  const auto text = lossy_utf8(listing);
  const auto listed = read_listing(text, input_url);
  // Only the tool's own word blames the file: a listing that neither
  // describes the input nor says why it could not be opened (empty, cut
  // short, anything else) is the tool failing.
  if (!listed.header && !refused_by_tool(text, input_url)) {
    return std::unexpected(tool_failed(fmt::format("listing without the input: {}", stderr_detail(listing))));
  }
  const auto untrusted = [] {
    // The tool picks the audio itself ("-vn"): at worst a track is missed or
    // a delay lost, never a stream or a delay that a name made up.
    log::warn(kTarget, "[task][media_decoder] listing_untrusted");
    return std::vector<AudioTrack>{{0, 0.0}};
  };
  if (listed.untrusted) return untrusted();
  if (listed.streams.empty()) return std::unexpected(failed("open", stderr_detail(listing)));
  const double container_start =
      listed.duration ? start_secs(*listed.duration, ", start: ").value_or(0.0) : 0.0;

  std::vector<AudioTrack> tracks;
  std::unordered_set<std::size_t> taken;
  for (const auto line : listed.streams) {
    auto rest = line.substr(8);
    if (!rest.starts_with("0:")) continue;
    rest.remove_prefix(2);
    const auto digits = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
    if (digits.empty()) continue;
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    const auto description = stream_description(rest.substr(digits.size()));
    if (!description || !description->starts_with("Audio:")) continue;
    if (!taken.insert(index).second) continue;
    const double delay = start_secs(*description, ", start ").value_or(0.0) - container_start;
    tracks.push_back({index, delay > 0.0 ? delay : 0.0});
  }
  if (tracks.empty()) return std::unexpected(MediaDecodeError{MediaDecodeError::Kind::NoAudioTrack, {}});
  // No track starts after the file's end: such a start came from a name.
  const auto length = listed.duration && !listed.estimated ? duration_of(*listed.duration) : std::nullopt;
  if (length && std::any_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t.delay_secs >= *length; })) {
    return untrusted();
  }
  return tracks;
}

std::optional<double> listed_duration_secs(std::string_view listing, std::string_view input_url) {
  const auto text = lossy_utf8(listing);
  const auto listed = read_listing(text, input_url);
  // A guess from the bit rate (headerless MP3, ADTS) is no measure: the scan counts those.
  if (listed.untrusted || listed.estimated || !listed.duration) return std::nullopt;
  return duration_of(*listed.duration);
}

std::expected<double, MediaDecodeError> parse_duration_scan(std::string_view progress) {
  const auto text = lossy_utf8(progress);
  std::optional<std::string_view> last;
  for (const auto line : lines_of(text)) {
    if (line.starts_with("out_time_us=")) last = line.substr(12);
  }
  if (last) {
    const auto value = trim(*last);
    std::int64_t micros = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), micros);
    if (ec == std::errc() && end == value.data() + value.size() && micros > 0) {
      return static_cast<double>(micros) / 1'000'000.0;
    }
  }
  return std::unexpected(failed("scan", "missing out_time_us"));
}

std::optional<std::string> mix_filter(const std::vector<AudioTrack>& tracks) {
  if (tracks.size() == 1 && tracks.front().delay_secs == 0.0) return std::nullopt;
  std::string chains;
  std::string inputs;
  for (const auto& track : tracks) {
    if (track.delay_secs > 0.0) {
      chains += fmt::format("[0:{}]adelay={:.3f}:all=1[a{}];", track.index, track.delay_secs * 1000.0, track.index);
      inputs += fmt::format("[a{}]", track.index);
    } else {
      inputs += fmt::format("[0:{}]", track.index);
    }
  }
  return fmt::format("{}{}amix=inputs={}:normalize=0:duration=longest", chains, inputs, tracks.size());
}

// The input always names a local file: without the "file:" prefix a path
// such as "http://…" or "concat:…" would make the tool open a protocol.
std::string input_arg(const fs::path& input) { return "file:" + input.native(); }

std::vector<std::string> listing_args(const fs::path& input) {
  return {"-hide_banner", "-nostdin", "-i", input_arg(input)};
}

std::vector<std::string> scan_args(const fs::path& input, std::string_view streams) {
  return {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", input_arg(input), "-map", std::string(streams), "-c",
          "copy", "-f", "null", "-", "-progress", "pipe:1"};
}

std::vector<std::string> decode_args(const fs::path& input, const std::optional<std::string>& graph) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", input_arg(input)};
  if (graph) {
    args.insert(args.end(), {"-filter_complex", *graph});
  } else {
    args.emplace_back("-vn");
  }
  args.insert(args.end(), {"-ac", "1", "-ar", "16000", "-f", "f32le", "pipe:1"});
  return args;
}

std::chrono::milliseconds listing_limit() {
  if (const char* text = test_variable("PELMAROTIX_TEST_LISTING_LIMIT_MS")) {
    std::int64_t ms = 0;
    const std::string_view value(text);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kListingLimit;
}

namespace {

// The tool's own listing, read as text.
std::expected<StreamListing, MediaDecodeError> tool_listing(const fs::path& tool, const fs::path& input,
                                                            const CancelCheck& cancelled) {
  auto output = run_to_end(tool, listing_args(input), false, cancelled, listing_limit());
  if (!output) return std::unexpected(output.error());
  // It always exits with an error (it is given no output to write); a signal
  // is the tool breaking, not an answer about the file.
  if (WIFSIGNALED(output->status.raw)) {
    return std::unexpected(tool_failed(fmt::format("listing ended by {}", output->status.text())));
  }
  const auto url = input_arg(input);
  auto tracks = parse_stream_listing(output->err, url);
  if (!tracks) return std::unexpected(tracks.error());
  return StreamListing{std::move(*tracks), listed_duration_secs(output->err, url)};
}

}  // namespace

std::expected<StreamListing, MediaDecodeError> stream_listing(const fs::path& tool, const fs::path& input,
                                                              const CancelCheck& cancelled) {
  const auto probe = ffprobe_path(tool);
  if (!probe) return tool_listing(tool, input, cancelled);
  auto listed = probe_listing(*probe, input, cancelled);
  // Streams without audio are the companion's answer about the file; any
  // other failure (it did not start, end in time or exit cleanly, or wrote
  // no listing) may be its own, and the tool's listing is asked instead.
  using Kind = MediaDecodeError::Kind;
  if (listed || listed.error().kind == Kind::NoAudioTrack || listed.error().kind == Kind::Cancelled) return listed;
  log::warn(kTarget, "[task][media_decoder] companion failed, reading the tool's listing detail={}",
            listed.error().detail);
  auto fallback = tool_listing(tool, input, cancelled);
  if (fallback || fallback.error().kind != Kind::FfmpegMissing) return fallback;
  // Neither lister did its part: the tools failed, whatever the file is.
  return std::unexpected(MediaDecodeError{
      Kind::FfmpegMissing, fmt::format("companion: {}; tool: {}", listed.error().detail, fallback.error().detail)});
}

std::expected<std::vector<AudioTrack>, MediaDecodeError> audio_tracks(const fs::path& tool, const fs::path& input,
                                                                      const CancelCheck& cancelled) {
  auto listing = stream_listing(tool, input, cancelled);
  if (!listing) return std::unexpected(listing.error());
  return std::move(listing->tracks);
}

namespace {

std::expected<double, MediaDecodeError> scan_streams(const fs::path& tool, const fs::path& input,
                                                     std::string_view streams, const CancelCheck& cancelled) {
  auto output = run_to_end(tool, scan_args(input, streams), true, cancelled);
  if (!output) return std::unexpected(output.error());
  if (!output->status.success()) return std::unexpected(failed("scan", stderr_detail(output->err)));
  return parse_duration_scan(output->out);
}

}  // namespace

std::expected<double, MediaDecodeError> scan_duration_secs(const fs::path& tool, const fs::path& input,
                                                           const CancelCheck& cancelled) {
  return scan_streams(tool, input, "0:a", cancelled);
}

std::expected<double, MediaDecodeError> scan_duration_secs(const fs::path& tool, const fs::path& input,
                                                           const std::vector<AudioTrack>& tracks,
                                                           const CancelCheck& cancelled) {
  // One track the tool picks itself: one scan of the audio.
  if (!mix_filter(tracks)) return scan_duration_secs(tool, input, cancelled);
  // The tool's progress over several streams is the end of the first to
  // finish in some versions and of the last in others: each track is scanned
  // alone, and the mix lasts until the latest of them ends.
  double longest = 0.0;
  for (const auto& track : tracks) {
    const auto length = scan_streams(tool, input, fmt::format("0:{}", track.index), cancelled);
    if (!length) return std::unexpected(length.error());
    longest = std::max(longest, track.delay_secs + *length);
  }
  return longest;
}

}  // namespace pmx::task::media_decoder
