#pragma once
// The media tool's command lines and what is read from its output: the
// stream listing, the duration scan and the mixing graph.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/media_decoder/media_decode_error.hpp"

namespace pmx::task::media_decoder {

struct AudioTrack {
  std::size_t index = 0;    // the stream's index within input 0
  double delay_secs = 0.0;  // how late it starts after the container, never negative
  bool operator==(const AudioTrack&) const = default;
};

// The tool to run: PELMAROTIX_FFMPEG when set (even empty), else
// "pelmarotix-ffmpeg" beside the running program; it must be a regular file.
std::expected<std::filesystem::path, MediaDecodeError> ffmpeg_path();

// The number right after the first `key` in `text`, up to a space, a comma or the end.
std::optional<double> start_secs(std::string_view text, std::string_view key);

// Standard-error bytes as a log detail: lossy UTF-8, trimmed, at most 500 characters.
std::string stderr_detail(std::string_view bytes);

// The audio tracks of a stream listing (the tool's standard error) of
// `input_url`, the input as passed after "-i". Only the tool's own lines of
// input 0 count, never the file's name, tags or stream languages printed
// among them. A listing whose lines cannot be told apart (a tag name or a
// language with a line break shows as lines out of the tool's order) gives
// one track without delay, which the tool then picks itself. DecodeFailed
// (the file's fault) only when the tool described the input without a
// stream or said why it could not open it; a listing that does neither is
// the tool's failure (tool_failed).
std::expected<std::vector<AudioTrack>, MediaDecodeError> parse_stream_listing(std::string_view listing,
                                                                              std::string_view input_url);

// The container's duration from the tool's "Duration:" line of input 0
// ("01:02:03.45"); none when it is absent, not a time ("N/A"), only the
// tool's estimate from the bit rate, or the listing cannot be trusted.
std::optional<double> listed_duration_secs(std::string_view listing, std::string_view input_url);

// What the decode needs of a stream listing: its audio tracks and the
// container's own duration, an early estimate of the decoded length.
struct StreamListing {
  std::vector<AudioTrack> tracks;
  std::optional<double> duration_secs;
};

// The duration in seconds from the scan's standard output.
std::expected<double, MediaDecodeError> parse_duration_scan(std::string_view progress);

// The graph mixing the tracks with their delays; none when "-vn" will do.
std::optional<std::string> mix_filter(const std::vector<AudioTrack>& tracks);

// How long one stream listing may take, the companion's or the tool's own.
// Both answer in well under a second; the margin is for a loaded machine.
inline constexpr std::chrono::milliseconds kListingLimit{20'000};
// kListingLimit, or PELMAROTIX_TEST_LISTING_LIMIT_MS where test variables are read.
std::chrono::milliseconds listing_limit();

// Runs the stream listing / the duration scan, checking `cancelled` at least
// every 100 ms. The listing is the companion's (see ffprobe.hpp) when there
// is one, else, or when the companion fails, the tool's own; each within
// listing_limit(). Both listers failing gives FfmpegMissing: the tools'
// failure, not the file's. The scan has no limit of its own: it only feeds
// the percent, and the decode abandons it when it ends.
std::expected<StreamListing, MediaDecodeError> stream_listing(const std::filesystem::path& tool,
                                                              const std::filesystem::path& input,
                                                              const CancelCheck& cancelled = {});
std::expected<std::vector<AudioTrack>, MediaDecodeError> audio_tracks(const std::filesystem::path& tool,
                                                                      const std::filesystem::path& input,
                                                                      const CancelCheck& cancelled = {});
std::expected<double, MediaDecodeError> scan_duration_secs(const std::filesystem::path& tool,
                                                           const std::filesystem::path& input,
                                                           const CancelCheck& cancelled = {});
// The length of the mix of `tracks`: the latest end of a track, with its delay.
std::expected<double, MediaDecodeError> scan_duration_secs(const std::filesystem::path& tool,
                                                           const std::filesystem::path& input,
                                                           const std::vector<AudioTrack>& tracks,
                                                           const CancelCheck& cancelled = {});

// The input as the tool is given it: always a local file.
std::string input_arg(const std::filesystem::path& input);

// The three argument lists (without the program).
std::vector<std::string> listing_args(const std::filesystem::path& input);
// The scan's "-map" takes `streams`: "0:a" for the audio the tool picks, "0:N" for one track.
std::vector<std::string> scan_args(const std::filesystem::path& input, std::string_view streams = "0:a");
std::vector<std::string> decode_args(const std::filesystem::path& input, const std::optional<std::string>& graph);

}  // namespace pmx::task::media_decoder
