/*
 * Converts interleaved float audio between sample rates with soxr, a fixed chunk at a time. `push`
 * completes the chunk in `pending_`, sends further whole chunks directly and keeps the remainder;
 * `process` appends what soxr returns to `output_`. `take_output` may be called between pushes,
 * and `finish` comes last, since it ends the input and fits the length using `frames_in_` and
 * `emitted_`. With equal rates there is no converter, and samples pass straight to `output_`.
 */
#include "transcribe_core/audio/stream_resampler.hpp"

#include <fmt/format.h>
#include <soxr.h>

#include <algorithm>
#include <limits>

namespace pmx::transcribe_core {

// Sole owner of the soxr handle. Copying is deleted because two owners would free the same handle
// twice.
struct StreamResampler::Converter {
  soxr_t handle = nullptr;
  explicit Converter(soxr_t h) : handle(h) {}
  ~Converter() { soxr_delete(handle); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
};

namespace {

__extension__ typedef unsigned __int128 u128;

TranscribeCoreError resample_error(const char* what) {
  return TranscribeCoreError::from(fmt::format("failed to resample audio: {}", what ? what : "unknown error"));
}

// Computes frames * num / den rounded up, in 128 bits so that the product cannot wrap, and caps
// the result at the largest size_t. `den` must not be 0. For 1000 frames from 44100 to 16000 Hz
// the exact value is 362.8, so the result is 363.
std::size_t ceil_div_scaled(std::size_t frames, std::uint32_t num, std::uint32_t den) {
  const u128 value = (static_cast<u128>(frames) * num + den - 1) / den;
  if (value > std::numeric_limits<std::size_t>::max()) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

}  // namespace

std::expected<StreamResampler, TranscribeCoreError> StreamResampler::create(std::uint32_t input_rate,
                                                                            std::uint32_t output_rate,
                                                                            std::uint16_t channels,
                                                                            std::size_t expected_frames) {
  if (input_rate == 0) return std::unexpected(TranscribeCoreError::from("audio sample_rate must be greater than 0"));
  if (channels == 0) return std::unexpected(TranscribeCoreError::from("audio channels must be greater than 0"));
  if (output_rate == 0) return std::unexpected(TranscribeCoreError::from("audio sample_rate must be greater than 0"));

  // A null converter is the mark of passthrough mode, which `push` and `finish` test before
  // anything else.
  if (input_rate == output_rate) {
    StreamResampler passthrough(nullptr, input_rate, output_rate, channels);
    passthrough.output_.reserve(expected_frames * channels);
    return passthrough;
  }

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: conversion runs inside callers that already own a thread.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t handle = soxr_create(input_rate, output_rate, channels, &error, &io, &quality, &runtime);
  if (error != nullptr || handle == nullptr) {
    if (handle != nullptr) soxr_delete(handle);
    return std::unexpected(
        TranscribeCoreError::from(fmt::format("failed to create resampler: {}", error ? error : "unknown error")));
  }
  StreamResampler resampler(std::make_unique<Converter>(handle), input_rate, output_rate, channels);
  // Room for one chunk's worth of output plus what the filter may still hold.
  const std::size_t chunk_out_frames = ceil_div_scaled(kChunkFrames, output_rate, input_rate) * 2 + 256;
  // The size set here is also the output limit that `process` and `flush_once` give to soxr. From
  // 48000 to 16000 Hz a chunk yields 342 frames, so there is room for 342 * 2 + 256 = 940.
  resampler.chunk_output_.assign(chunk_out_frames * channels, 0.0F);
  resampler.output_.reserve((ceil_div_scaled(expected_frames, output_rate, input_rate) + chunk_out_frames) *
                            channels);
  resampler.pending_.reserve(kChunkFrames * channels);
  return resampler;
}

StreamResampler::StreamResampler(std::unique_ptr<Converter> converter, std::uint32_t input_rate,
                                 std::uint32_t output_rate, std::size_t channels)
    : converter_(std::move(converter)), input_rate_(input_rate), output_rate_(output_rate), channels_(channels) {}

// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete `Converter` type.
StreamResampler::StreamResampler(StreamResampler&&) noexcept = default;
StreamResampler& StreamResampler::operator=(StreamResampler&&) noexcept = default;
StreamResampler::~StreamResampler() = default;

// Needs a converter, so passthrough streams must not get here. `frames` counts frames, while
// `samples` and the buffers are indexed in samples, hence the factors of `channels_`.
std::expected<void, TranscribeCoreError> StreamResampler::process(const float* samples, std::size_t frames) {
  const std::size_t out_frames = chunk_output_.size() / channels_;
  std::size_t consumed = 0;
  // soxr may take less than offered when its output is full: keep feeding.
  do {
    std::size_t idone = 0;
    std::size_t odone = 0;
    const soxr_error_t error = soxr_process(converter_->handle, samples + consumed * channels_, frames - consumed,
                                            &idone, chunk_output_.data(), out_frames, &odone);
    if (error != nullptr) return std::unexpected(resample_error(error));
    consumed += idone;
    output_.insert(output_.end(), chunk_output_.begin(),
                   chunk_output_.begin() + static_cast<std::ptrdiff_t>(odone * channels_));
    // Nothing taken and nothing produced means that another call would not get further, so the
    // loop ends.
    if (idone == 0 && odone == 0) break;
  } while (consumed < frames);
  return {};
}

std::expected<std::size_t, TranscribeCoreError> StreamResampler::flush_once() {
  std::size_t odone = 0;
  // The null input tells soxr that the stream has ended, so this may run only after the last
  // `process` call.
  const soxr_error_t error =
      soxr_process(converter_->handle, nullptr, 0, nullptr, chunk_output_.data(), chunk_output_.size() / channels_,
                   &odone);
  if (error != nullptr) return std::unexpected(resample_error(error));
  output_.insert(output_.end(), chunk_output_.begin(),
                 chunk_output_.begin() + static_cast<std::ptrdiff_t>(odone * channels_));
  return odone * channels_;
}

std::expected<void, TranscribeCoreError> StreamResampler::push(std::span<const float> samples) {
  if (!converter_) {
    output_.insert(output_.end(), samples.begin(), samples.end());
    return {};
  }
  const std::size_t chunk = kChunkFrames * channels_;
  // Only whole frames are used: of 5 stereo samples, 4 count and the last is dropped, not kept for
  // the next push.
  const std::size_t usable = samples.size() - samples.size() % channels_;
  frames_in_ += usable / channels_;
  std::size_t offset = 0;

  if (!pending_.empty()) {
    // `pending_` is always shorter than a chunk between pushes, so the subtraction cannot wrap. In
    // mono, with 1000 pending, a push of 3000 first takes 24 to fill the chunk, then sends two
    // whole chunks and leaves 928 pending.
    const std::size_t take = std::min(usable, chunk - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    offset = take;
    if (pending_.size() < chunk) return {};
    auto done = process(pending_.data(), kChunkFrames);
    // Cleared before the result is checked, so a failed chunk is not sent a second time.
    pending_.clear();
    if (!done) return done;
  }
  // Whole chunks go straight from the caller's samples.
  while (usable - offset >= chunk) {
    if (auto done = process(samples.data() + offset, kChunkFrames); !done) return done;
    offset += chunk;
  }
  pending_.insert(pending_.end(), samples.begin() + static_cast<std::ptrdiff_t>(offset),
                  samples.begin() + static_cast<std::ptrdiff_t>(usable));
  return {};
}

std::vector<float> StreamResampler::take_output() {
  std::vector<float> taken;
  // The swap hands over the storage without copying. `emitted_` has to grow by the same amount,
  // because `finish` subtracts it from the total length.
  taken.swap(output_);
  emitted_ += taken.size();
  return taken;
}

std::expected<std::vector<float>, TranscribeCoreError> StreamResampler::finish() && {
  if (!converter_) return std::move(output_);

  // The length comes from all input since the start, not from the last piece. From 48000 to 16000
  // Hz, 4800 mono frames make 1600 samples; if 1000 were already taken, 600 remain. The comparison
  // below keeps the unsigned difference from wrapping.
  const std::size_t expected_frames = ceil_div_scaled(frames_in_, output_rate_, input_rate_);
  const std::size_t expected_samples = expected_frames * channels_;
  const std::size_t target = expected_samples > emitted_ ? expected_samples - emitted_ : 0;

  // The last chunk may be shorter than the others. It has to go in before the drain, which ends
  // the input.
  if (!pending_.empty()) {
    if (auto done = process(pending_.data(), pending_.size() / channels_); !done)
      return std::unexpected(std::move(done.error()));
    pending_.clear();
  }
  // Drain the filter until the stream has its length. A drained converter
  // yields nothing more; whatever is still missing then is silence.
  while (output_.size() < target) {
    auto produced = flush_once();
    if (!produced) return std::unexpected(std::move(produced.error()));
    if (*produced == 0) break;
  }
  // Cuts surplus samples from the filter's tail or fills up with zeros, so both cases end at
  // `target`.
  output_.resize(target, 0.0F);
  return std::move(output_);
}

}  // namespace pmx::transcribe_core
