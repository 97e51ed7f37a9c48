#pragma once
// Decoding an imported file into 16 kHz mono float samples through the media
// tool, with percent progress and cancellation. Each decode runs the tool
// three times: stream listing, duration scan (only feeds the percent and the
// reservation) and the decode, all three at once: the decode starts with
// "-vn" and is restarted with the mixing graph when the listing asks for one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "common/watch.hpp"
#include "task/media_decoder/media_decode_error.hpp"
#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/audio/audio_source.hpp"

namespace pmx::task::media_decoder {

using transcribe_core::AudioBuffer;
using transcribe_core::AudioSpool;

// Takes a percent; an error ends the decode at once with that error.
using OnProgress = std::function<std::expected<void, MediaDecodeError>(std::uint8_t)>;

// The sample list is reserved from the scanned duration, but never for more
// than 4 hours: a damaged file may claim any length.
inline constexpr std::uint64_t kMaxReservedSamples = 4ull * 3600 * 16000;

std::expected<AudioBuffer, MediaDecodeError> decode_media_with_progress(const std::filesystem::path& input,
                                                                        const OnProgress& on_progress,
                                                                        const CancelCheck& cancelled = {});

// The same decode into a spool in `spool_dir` (empty: the system's
// temporary directory): the samples go to an unnamed file as they come, so
// hours of audio take no more memory than minutes.
std::expected<AudioSpool, MediaDecodeError> decode_media_to_spool(const std::filesystem::path& input,
                                                                  const OnProgress& on_progress,
                                                                  const CancelCheck& cancelled,
                                                                  const std::filesystem::path& spool_dir);

// Sends the percent (every send wakes the receivers); Cancelled once nobody listens.
std::expected<void, MediaDecodeError> report(const WatchSender<std::uint8_t>& sender, std::uint8_t percent);

// What the transcription service calls: progress on `sender`; a dropped
// receiver or a stop request ends the decode with Cancelled, also while the
// listing or the scan runs.
std::expected<AudioBuffer, MediaDecodeError> decode_media_to_audio_buffer(const std::filesystem::path& input,
                                                                          const WatchSender<std::uint8_t>& sender,
                                                                          std::stop_token stop = {});
std::expected<AudioSpool, MediaDecodeError> decode_media_to_spool(const std::filesystem::path& input,
                                                                  const WatchSender<std::uint8_t>& sender,
                                                                  std::stop_token stop,
                                                                  const std::filesystem::path& spool_dir);

}  // namespace pmx::task::media_decoder
