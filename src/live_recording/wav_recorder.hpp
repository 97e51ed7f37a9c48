#pragma once
// The live recording's WAV file: 16 kHz mono 16-bit PCM behind a 44-byte
// header. Writes go through a buffer of at most 64 KiB; the header's sizes are
// rewritten at every flush, so the file on disk is always a playable WAV of
// whole samples, whatever failed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "recording/error.hpp"

namespace pmx::live_recording {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kWavBufferBytes = 64 * 1024;
// RIFF sizes are 32-bit: the data may not take the RIFF size past 0xFFFFFFFF.
inline constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;

// Whether `more` samples still fit after `data_bytes` of data.
constexpr bool within_riff_limit(std::uint64_t data_bytes, std::uint64_t more) {
  return data_bytes + 2 * more <= kWavMaxDataBytes;
}

// clamp(x, -1, 1) x 32767, truncated toward zero; NaN is 0.
std::int16_t to_pcm16(float x);

class WavRecorder {
 public:
  // Creates the file exclusively: an existing file is never truncated
  // (the error is then file_exists).
  static std::expected<WavRecorder, std::error_code> create(const std::filesystem::path& path);

  WavRecorder(WavRecorder&&) noexcept;
  WavRecorder& operator=(WavRecorder&&) noexcept;
  ~WavRecorder();

  // Appends the samples. On a failure the file is cut back to the whole
  // samples that reached it, the header matches it, and the rest is dropped.
  std::expected<void, recording::RecordingError> write(std::span<const float> samples);
  // One chunk of the recording: write, and every 48000 samples (3 s) flush,
  // so the file on disk is at most 3 s behind.
  std::expected<void, recording::RecordingError> record(std::span<const float> samples);
  // Writes the buffer out and rewrites the header's sizes.
  std::expected<void, recording::RecordingError> flush();
  // Flushes and closes the file.
  std::expected<void, recording::RecordingError> finish();

  std::uint64_t samples() const { return (on_disk_ + buffer_.size()) / 2; }
  const std::filesystem::path& path() const { return path_; }

 private:
  WavRecorder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  std::expected<void, recording::RecordingError> drain();
  // After a failed write: whole samples only, and a header that says so.
  void settle();
  std::expected<void, std::string> write_sizes();

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t on_disk_ = 0;  // data bytes in the file
  std::uint64_t since_flush_ = 0;  // samples
  std::vector<std::uint8_t> buffer_;
};

// Makes a WAV left behind by a crash playable: data size from the file's
// length, cut to whole samples. Answers the samples kept.
std::expected<std::uint64_t, std::string> repair_wav(const std::filesystem::path& path);

}  // namespace pmx::live_recording
