#pragma once
// The media tool's companion, which lists a file's streams as JSON: nothing
// a file holds (names, tags, stream languages) can pass for the tool's own
// facts there, as it can in the tool's human-readable listing.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "task/media_decoder/ffmpeg.hpp"

namespace pmx::task::media_decoder {

// The companion to run: PELMAROTIX_FFPROBE when set (even empty), else
// "pelmarotix-ffprobe" beside `tool`; none when that is no regular file, and
// the tool's own listing is read instead.
std::optional<std::filesystem::path> ffprobe_path(const std::filesystem::path& tool);

// "-v warning -of json -show_entries <the stream and format fields read> file:<input>".
std::vector<std::string> probe_args(const std::filesystem::path& input);

// Tracks and duration from the companion's standard output (`json`) and
// error (`messages`): the audio streams in their order, each index once,
// delayed by their start after the container's; the duration is the latest
// end of a chosen track, else the container's, none when the container's is
// only an estimate from the bit rate. No stream at all fails stage "open"
// with the messages, streams without audio give NoAudioTrack.
std::expected<StreamListing, MediaDecodeError> parse_probe_listing(std::string_view json, std::string_view messages);

// Runs the companion within listing_limit(), checking `cancelled` at least
// every 100 ms. A companion that does not exit with success gives
// DecodeFailed "status={} stderr={}", whatever it wrote.
std::expected<StreamListing, MediaDecodeError> probe_listing(const std::filesystem::path& probe,
                                                             const std::filesystem::path& input,
                                                             const CancelCheck& cancelled = {});

}  // namespace pmx::task::media_decoder
