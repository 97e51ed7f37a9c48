/*
 * Checks and measures audio buffers, cuts them by time and converts them to another rate and
 * channel count. Buffers come out of AudioBuffer::create, which rejects a zero rate, zero channels
 * and partial frames, so the other code can count in whole frames. convert_to_spec takes the
 * cheapest route: it lends out a buffer that already fits, remixes when only the channels differ,
 * and otherwise feeds a resampler, mixing in blocks first where needed.
 */
#include "transcribe_core/audio/audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>

#include "transcribe_core/audio/stream_resampler.hpp"

namespace pmx::transcribe_core {

namespace {
// Wide enough for a 32-bit rate times a 64-bit time in milliseconds; __extension__ keeps pedantic
// builds from warning about the type.
__extension__ typedef unsigned __int128 u128;
}

std::string AudioSpec::debug() const {
  return fmt::format("AudioSpec {{ sample_rate: {}, channels: {} }}", sample_rate, channels);
}

std::expected<AudioBuffer, TranscribeCoreError> AudioBuffer::create(std::vector<float> samples,
                                                                    std::uint32_t sample_rate,
                                                                    std::uint16_t channels) {
  if (sample_rate == 0) return std::unexpected(TranscribeCoreError::from("audio sample_rate must be greater than 0"));
  // Has to come before the remainder below, which would otherwise divide by zero.
  if (channels == 0) return std::unexpected(TranscribeCoreError::from("audio channels must be greater than 0"));
  if (!samples.empty() && samples.size() % channels != 0) {
    return std::unexpected(TranscribeCoreError::from(fmt::format(
        "audio sample count {} is not divisible by channel count {}", samples.size(), channels)));
  }
  return AudioBuffer(std::move(samples), AudioSpec{sample_rate, channels});
}

// Rounds to the nearest millisecond: 24012 frames at 16000 Hz last 1500.75 ms and give 1501.
std::uint64_t AudioBuffer::duration_ms() const {
  if (spec_.sample_rate == 0) return 0;
  const double ms = static_cast<double>(frames()) / spec_.sample_rate * 1000.0;
  const double rounded = std::round(ms);  // halves away from zero
  if (!(rounded > 0.0)) return 0;         // negative or NaN
  // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so the
  // result stops at the maximum.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

double AudioBuffer::duration_secs() const {
  if (spec_.sample_rate == 0) return 0.0;
  return static_cast<double>(frames()) / spec_.sample_rate;
}

std::expected<AudioBuffer, TranscribeCoreError> AudioPreprocessor::slice_by_time(const AudioBuffer& audio,
                                                                                 std::uint64_t start_ms,
                                                                                 std::uint64_t end_ms) {
  const AudioSpec spec = audio.spec();
  if (end_ms <= start_ms || audio.empty()) return AudioBuffer::create({}, spec);

  const u128 rate = spec.sample_rate;
  // The start rounds down and the end rounds up, so a partly covered frame is included. At 11025
  // Hz, 1 to 2 ms runs from frame 11 (11.025) up to but not including frame 23 (22.05), and the
  // slice for 0 to 1 ms also holds frame 11.
  const u128 start_frame = rate * start_ms / 1000;
  const u128 end_frame_raw = (rate * end_ms + 999) / 1000;
  const u128 end_frame = end_frame_raw < audio.frames() ? end_frame_raw : u128{audio.frames()};
  // Catches a start at or past the end of the audio, which gives an empty buffer and not an error.
  if (end_frame <= start_frame) return AudioBuffer::create({}, spec);

  // Narrowing loses nothing here, since both values are now at most audio.frames(). Multiplying by
  // the channels turns frame positions into sample positions, so the cut never splits a frame.
  const auto from = static_cast<std::size_t>(start_frame) * spec.channels;
  const auto to = static_cast<std::size_t>(end_frame) * spec.channels;
  const auto& samples = audio.samples();
  return AudioBuffer::create(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                                samples.begin() + static_cast<std::ptrdiff_t>(to)),
                             spec);
}

namespace {

// Mixes frames [first, first + count) of interleaved `from_channels` audio into
// `out` with `to_channels` equal channels: the mean of each source frame.
void remix_into(std::span<const float> samples, std::size_t from_channels, std::size_t to_channels,
                std::size_t first, std::size_t count, std::vector<float>& out) {
  // Every element is overwritten below, so a caller can pass the same vector again and reuse its
  // memory.
  out.resize(count * to_channels);
  const float scale = static_cast<float>(from_channels);
  for (std::size_t i = 0; i < count; ++i) {
    const float* frame = samples.data() + (first + i) * from_channels;
    float sum = 0.0F;
    for (std::size_t c = 0; c < from_channels; ++c) sum += frame[c];
    // A stereo frame of 0.5 and 0.1 becomes 0.3 in each output channel; a mono source is simply
    // repeated.
    const float mono = sum / scale;
    for (std::size_t c = 0; c < to_channels; ++c) out[i * to_channels + c] = mono;
  }
}

// Frames mixed at a time when mixing feeds the resampler directly.
constexpr std::size_t kMixBlockFrames = 65536;

}  // namespace

std::expected<ConvertedAudio, TranscribeCoreError> AudioPreprocessor::convert_to_spec(const AudioBuffer& audio,
                                                                                      AudioSpec target) {
  if (target.sample_rate == 0) return std::unexpected(TranscribeCoreError::from("audio sample_rate must be greater than 0"));
  if (target.channels == 0) return std::unexpected(TranscribeCoreError::from("audio channels must be greater than 0"));
  const AudioSpec source = audio.spec();
  // The result only points at the caller's buffer, which must therefore outlive it.
  if (source == target) return ConvertedAudio::borrowed(audio);

  const std::size_t frames = audio.frames();
  if (source.sample_rate == target.sample_rate) {  // channels only
    std::vector<float> mixed;
    remix_into(audio.samples(), source.channels, target.channels, 0, frames, mixed);
    auto built = AudioBuffer::create(std::move(mixed), source.sample_rate, target.channels);
    if (!built) return std::unexpected(std::move(built.error()));
    return ConvertedAudio::owned(std::move(*built));
  }

  // Set up with the target channel count, because mixing is done before the samples reach it.
  auto resampler = StreamResampler::create(source.sample_rate, target.sample_rate, target.channels, frames);
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  // With equal channel counts there is no mixing, so the channels of a stereo source stay
  // distinct.
  if (source.channels == target.channels) {
    if (auto pushed = resampler->push(audio.samples()); !pushed) return std::unexpected(std::move(pushed.error()));
  } else {
    // Mix block by block straight into the resampler: the output does not
    // depend on how the input is split, and no full-length mixed copy is held.
    std::vector<float> block;
    for (std::size_t first = 0; first < frames; first += kMixBlockFrames) {
      // The last block may be shorter: 150000 frames are mixed as 65536, 65536 and 18928.
      const std::size_t count = std::min(kMixBlockFrames, frames - first);
      remix_into(audio.samples(), source.channels, target.channels, first, count, block);
      if (auto pushed = resampler->push(block); !pushed) return std::unexpected(std::move(pushed.error()));
    }
  }
  // Must follow the last push, as finish consumes the resampler; the new buffer is built from what
  // it returns.
  auto rest = std::move(*resampler).finish();
  if (!rest) return std::unexpected(std::move(rest.error()));
  auto built = AudioBuffer::create(std::move(*rest), target);
  if (!built) return std::unexpected(std::move(built.error()));
  return ConvertedAudio::owned(std::move(*built));
}

}  // namespace pmx::transcribe_core
