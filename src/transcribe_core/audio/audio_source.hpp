#pragma once
// Audio that is read a window at a time instead of held whole: the pipeline
// walks hours of samples through the detector, the speaker engine and the
// recogniser in bounded pieces, so its memory does not grow with the file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/error.hpp"

namespace pmx::transcribe_core {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual AudioSpec spec() const = 0;
  virtual std::size_t frames() const = 0;
  // Interleaved samples of frames [first_frame, first_frame + count), cut at
  // the end; `out` is resized to what was read (its memory is reused).
  virtual std::expected<void, TranscribeCoreError> read(std::size_t first_frame, std::size_t count,
                                                        std::vector<float>& out) const = 0;
  // The whole audio when it already lies in memory; none when it must be read.
  virtual const AudioBuffer* whole() const { return nullptr; }

  bool empty() const { return frames() == 0; }
  // Whole milliseconds, rounded as AudioBuffer::duration_ms.
  std::uint64_t duration_ms() const;
  double duration_secs() const;
  // The frames of a time span as AudioPreprocessor::slice_by_time cuts them.
  std::expected<AudioBuffer, TranscribeCoreError> slice_by_time(std::uint64_t start_ms, std::uint64_t end_ms) const;
  // Everything in one buffer (for engines that only take whole buffers).
  std::expected<AudioBuffer, TranscribeCoreError> read_all() const;
};

// A buffer seen as a source; the buffer must outlive it.
class BufferAudioSource final : public AudioSource {
 public:
  explicit BufferAudioSource(const AudioBuffer& audio) : audio_(audio) {}
  AudioSpec spec() const override { return audio_.spec(); }
  std::size_t frames() const override { return audio_.frames(); }
  std::expected<void, TranscribeCoreError> read(std::size_t first_frame, std::size_t count,
                                                std::vector<float>& out) const override;
  const AudioBuffer* whole() const override { return &audio_; }

 private:
  const AudioBuffer& audio_;
};

// Samples appended as they are decoded and kept in an unnamed file, which
// the system removes when the spool goes (also when the program is killed).
// Reads take only the asked window into memory. Without a usable directory,
// or when writing fails (a full disk), the samples stay in memory instead:
// the run needs more memory then, but it does not fail.
class AudioSpool final : public AudioSource {
 public:
  // `dir` empty: the system's temporary directory.
  AudioSpool(AudioSpec spec, const std::filesystem::path& dir);
  AudioSpool(AudioSpool&&) noexcept = default;
  AudioSpool& operator=(AudioSpool&&) noexcept = default;

  // Interleaved samples; a partial frame is kept until it is completed.
  void append(std::span<const float> samples);
  // Drops everything appended (a decode that starts over).
  void clear();
  // In memory only: room for this many samples up front (a file spool ignores it).
  void reserve(std::size_t samples);
  bool on_disk() const { return static_cast<bool>(fd_); }

  AudioSpec spec() const override { return spec_; }
  std::size_t frames() const override;
  std::expected<void, TranscribeCoreError> read(std::size_t first_frame, std::size_t count,
                                                std::vector<float>& out) const override;
  // The samples as one buffer (read back from the file when spooled).
  std::expected<AudioBuffer, TranscribeCoreError> into_buffer() &&;

 private:
  void flush();
  void fall_back_to_memory(const std::string& why);

  AudioSpec spec_;
  UniqueFd fd_;
  std::size_t on_file_ = 0;     // samples written to the file
  std::vector<float> pending_;  // samples not yet written (all of them in memory mode)
  std::string lost_;            // why samples were lost (a file that could not be read back)
};

}  // namespace pmx::transcribe_core
