#pragma once
// Audio buffers with their format, slicing by time and conversion to the
// format an engine asks for.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "transcribe_core/error.hpp"

namespace pmx::transcribe_core {

struct AudioSpec {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // "AudioSpec { sample_rate: 16000, channels: 1 }"
  std::string debug() const;
  bool operator==(const AudioSpec&) const = default;
};

inline constexpr AudioSpec kEngineAudioSpec{16000, 1};

// Interleaved 32-bit float samples, channel 0 first in every frame.
class AudioBuffer {
 public:
  // Checks rate, channels and that the sample count is a whole number of frames.
  static std::expected<AudioBuffer, TranscribeCoreError> create(std::vector<float> samples,
                                                                std::uint32_t sample_rate,
                                                                std::uint16_t channels);
  static std::expected<AudioBuffer, TranscribeCoreError> create(std::vector<float> samples, AudioSpec spec) {
    return create(std::move(samples), spec.sample_rate, spec.channels);
  }

  const std::vector<float>& samples() const { return samples_; }
  std::vector<float> take_samples() && { return std::move(samples_); }
  AudioSpec spec() const { return spec_; }
  std::size_t frames() const { return spec_.channels == 0 ? 0 : samples_.size() / spec_.channels; }
  bool empty() const { return samples_.empty(); }

  std::uint64_t duration_ms() const;
  double duration_secs() const;

 private:
  AudioBuffer(std::vector<float> samples, AudioSpec spec) : samples_(std::move(samples)), spec_(spec) {}
  std::vector<float> samples_;
  AudioSpec spec_;
};

// The result of a conversion: the caller's own buffer when it already had the
// target format (nothing copied), otherwise a new one.
class ConvertedAudio {
 public:
  static ConvertedAudio borrowed(const AudioBuffer& audio) { return ConvertedAudio(&audio); }
  static ConvertedAudio owned(AudioBuffer audio) { return ConvertedAudio(std::move(audio)); }
  ConvertedAudio(ConvertedAudio&& other) noexcept
      : borrowed_(other.borrowed_), owned_(std::move(other.owned_)) {}
  ConvertedAudio& operator=(ConvertedAudio&&) = delete;

  const AudioBuffer& get() const { return owned_ ? *owned_ : *borrowed_; }
  const AudioBuffer* operator->() const { return &get(); }
  const AudioBuffer& operator*() const { return get(); }
  bool is_borrowed() const { return !owned_.has_value(); }

 private:
  explicit ConvertedAudio(const AudioBuffer* audio) : borrowed_(audio) {}
  explicit ConvertedAudio(AudioBuffer&& audio) : owned_(std::move(audio)) {}
  const AudioBuffer* borrowed_ = nullptr;
  std::optional<AudioBuffer> owned_;
};

// Stateless conversions.
class AudioPreprocessor {
 public:
  // Frames from floor(rate*start/1000) to ceil(rate*end/1000), clamped; a copy.
  static std::expected<AudioBuffer, TranscribeCoreError> slice_by_time(const AudioBuffer& audio,
                                                                       std::uint64_t start_ms,
                                                                       std::uint64_t end_ms);
  // Channels first (always through mono), then sample rate.
  static std::expected<ConvertedAudio, TranscribeCoreError> convert_to_spec(const AudioBuffer& audio,
                                                                            AudioSpec target);
};

}  // namespace pmx::transcribe_core
