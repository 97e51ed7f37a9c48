#pragma once
// Streaming sample-rate conversion of interleaved float audio. Input comes in
// pieces of any length; the converter always sees fixed chunks of 1024 frames,
// so the output does not depend on how the input was split. Over the life of a
// stream the output holds exactly ceil(frames_in * out / in) frames, aligned
// with the input (the converter's delay is removed).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "transcribe_core/error.hpp"

namespace pmx::transcribe_core {

class StreamResampler {
 public:
  static constexpr std::size_t kChunkFrames = 1024;

  // `expected_frames` only sizes the output buffer; 0 is fine.
  static std::expected<StreamResampler, TranscribeCoreError> create(std::uint32_t input_rate,
                                                                    std::uint32_t output_rate,
                                                                    std::uint16_t channels,
                                                                    std::size_t expected_frames);

  StreamResampler(StreamResampler&&) noexcept;
  StreamResampler& operator=(StreamResampler&&) noexcept;
  ~StreamResampler();

  // Callers push whole frames; a trailing partial frame is not counted.
  std::expected<void, TranscribeCoreError> push(std::span<const float> samples);
  // Converted samples not yet handed out; leaves none behind.
  std::vector<float> take_output();
  // Ends the stream: the rest of the output, cut (or padded) to the exact length.
  std::expected<std::vector<float>, TranscribeCoreError> finish() &&;

  bool is_passthrough() const { return converter_ == nullptr; }
  std::size_t channels() const { return channels_; }

 private:
  struct Converter;
  StreamResampler(std::unique_ptr<Converter> converter, std::uint32_t input_rate, std::uint32_t output_rate,
                  std::size_t channels);
  // Feeds whole frames to the converter and collects what it gives back.
  std::expected<void, TranscribeCoreError> process(const float* samples, std::size_t frames);
  // Drains what the converter still holds after the end of input. Returns the
  // number of samples it produced (0 once it is empty).
  std::expected<std::size_t, TranscribeCoreError> flush_once();

  std::unique_ptr<Converter> converter_;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  std::size_t channels_ = 1;
  std::vector<float> pending_;
  std::vector<float> chunk_output_;
  std::vector<float> output_;
  std::size_t frames_in_ = 0;
  std::size_t emitted_ = 0;
};

}  // namespace pmx::transcribe_core
