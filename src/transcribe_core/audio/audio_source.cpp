/*
 * Time spans become frame ranges here, and windows of samples come from a buffer in memory or from
 * a spool. The spool gathers appended samples in `pending_` and writes them to its file in full
 * blocks, so a read may have to join file and pending parts. `on_file_` marks the border between
 * the two. If a write fails, the spool moves its samples back into memory and closes the file, and
 * from then on `append` and `read` work on `pending_` alone.
 */
#include "transcribe_core/audio/audio_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::audio_source";
// Samples gathered before one write: 256 KiB.
constexpr std::size_t kFlushSamples = 65536;
__extension__ typedef unsigned __int128 u128;

std::string os_error(int error) { return std::strerror(error); }

// An unnamed file in `dir`: O_TMPFILE where the file system has it, else a
// named one removed at once.
std::expected<UniqueFd, std::string> open_unnamed(const std::filesystem::path& dir) {
  // O_TMPFILE needs write access, and the spool also reads its samples back, hence O_RDWR. Any
  // failure here leads to the named file below.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = (dir / "pelmarotix-audio-XXXXXX").string();
  // mkostemp replaces the X characters in place, so `name` must be a mutable string; `unlink` then
  // needs the finished name.
  fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  ::unlink(name.c_str());
  return fd;
}

bool write_all(int fd, const char* bytes, std::size_t size, std::uint64_t offset, int& error) {
  while (size > 0) {
    const auto n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // A write that makes no progress would repeat forever, so it is reported as a full disk.
    if (n == 0) {
      error = ENOSPC;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_all_at(int fd, char* bytes, std::size_t size, std::uint64_t offset, int& error) {
  while (size > 0) {
    // pread takes its own offset and may return less than asked, so the loop moves buffer, size
    // and offset together until the window is full.
    const auto n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;  // the file is shorter than what was written to it
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::uint64_t AudioSource::duration_ms() const {
  const AudioSpec s = spec();
  if (s.sample_rate == 0) return 0;
  const double ms = static_cast<double>(frames()) / s.sample_rate * 1000.0;
  const double rounded = std::round(ms);
  if (!(rounded > 0.0)) return 0;
  // The constant is 2^64, the first double too large for the result type; converting it would be
  // undefined, so the value is capped.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

double AudioSource::duration_secs() const {
  const AudioSpec s = spec();
  return s.sample_rate == 0 ? 0.0 : static_cast<double>(frames()) / s.sample_rate;
}

std::expected<AudioBuffer, TranscribeCoreError> AudioSource::slice_by_time(std::uint64_t start_ms,
                                                                           std::uint64_t end_ms) const {
  // Audio already in memory is cut by the preprocessor without going through `read`.
  if (const AudioBuffer* audio = whole()) return AudioPreprocessor::slice_by_time(*audio, start_ms, end_ms);
  const AudioSpec s = spec();
  if (end_ms <= start_ms || empty()) return AudioBuffer::create({}, s);
  const u128 rate = s.sample_rate;
  // The start rounds down and the end rounds up, so a partly covered frame is included. At 44100
  // Hz, 1 to 2 ms gives frames 44 to 89, from 44.1 and 88.2. The products are 128 bits wide
  // because rate times milliseconds can exceed 64.
  const u128 start_frame = rate * start_ms / 1000;
  const u128 end_frame_raw = (rate * end_ms + 999) / 1000;
  // Cutting at `frames()` also makes the casts to size_t below lossless.
  const u128 end_frame = end_frame_raw < frames() ? end_frame_raw : u128{frames()};
  if (end_frame <= start_frame) return AudioBuffer::create({}, s);
  std::vector<float> samples;
  if (auto r = read(static_cast<std::size_t>(start_frame), static_cast<std::size_t>(end_frame - start_frame), samples);
      !r)
    return std::unexpected(std::move(r.error()));
  return AudioBuffer::create(std::move(samples), s);
}

std::expected<AudioBuffer, TranscribeCoreError> AudioSource::read_all() const {
  if (const AudioBuffer* audio = whole()) return *audio;
  std::vector<float> samples;
  if (auto r = read(0, frames(), samples); !r) return std::unexpected(std::move(r.error()));
  return AudioBuffer::create(std::move(samples), spec());
}

std::expected<void, TranscribeCoreError> BufferAudioSource::read(std::size_t first_frame, std::size_t count,
                                                                 std::vector<float>& out) const {
  const std::size_t channels = audio_.spec().channels;
  // A start past the end becomes the end, which leaves zero frames to read. Comparing `count` with
  // the remainder avoids adding it to the start, which could overflow.
  const std::size_t first = std::min(first_frame, audio_.frames());
  const std::size_t n = std::min(count, audio_.frames() - first);
  const auto begin = audio_.samples().begin() + static_cast<std::ptrdiff_t>(first * channels);
  out.assign(begin, begin + static_cast<std::ptrdiff_t>(n * channels));
  return {};
}

AudioSpool::AudioSpool(AudioSpec spec, const std::filesystem::path& dir) : spec_(spec) {
  std::error_code ec;
  // This overload reports failure through `ec` and an empty path instead of throwing. Every early
  // return below leaves `fd_` unset, which is what selects memory mode.
  const std::filesystem::path where = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
  if (where.empty()) {
    log::warn(kTarget, "[transcribe_core][audio_spool] in_memory reason={}", ec.message());
    return;
  }
  auto opened = open_unnamed(where);
  if (!opened) {
    log::warn(kTarget, "[transcribe_core][audio_spool] in_memory dir={} reason={}", where.string(), opened.error());
    return;
  }
  fd_ = std::move(*opened);
  pending_.reserve(kFlushSamples);
}

void AudioSpool::append(std::span<const float> samples) {
  while (!samples.empty()) {
    // Checked on every pass, because `flush` below can drop the file halfway through the input;
    // the rest then goes to memory.
    if (!fd_) {
      pending_.insert(pending_.end(), samples.begin(), samples.end());
      return;
    }
    // With a file open, `pending_` is below the flush size here, so `n` is at least 1. From an
    // empty spool, 100000 samples give one write of 65536 and leave 34464 pending.
    const std::size_t n = std::min(samples.size(), kFlushSamples - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (pending_.size() == kFlushSamples) flush();
  }
}

void AudioSpool::flush() {
  if (!fd_ || pending_.empty()) return;
  int error = 0;
  if (!write_all(fd_.get(), reinterpret_cast<const char*>(pending_.data()), pending_.size() * sizeof(float),
                 static_cast<std::uint64_t>(on_file_) * sizeof(float), error)) {
    fall_back_to_memory(os_error(error));
    return;
  }
  // Advanced only after the whole block is written. After a partial write the block is still in
  // `pending_`, and the fallback reads back just the samples counted before it.
  on_file_ += pending_.size();
  pending_.clear();
}

// Rebuilds the stream in order, file samples first and pending ones after. If memory or the read
// back fails, `lost_` keeps the reason, and `read` and `into_buffer` return it as an error until
// `clear`.
void AudioSpool::fall_back_to_memory(const std::string& why) {
  log::warn(kTarget, "[transcribe_core][audio_spool] in_memory reason={} spooled_samples={}", why, on_file_);
  std::vector<float> all;
  int error = 0;
  try {
    all.resize(on_file_ + pending_.size());
  } catch (const std::bad_alloc&) {
    lost_ = "out of memory";
  }
  if (lost_.empty() && !read_all_at(fd_.get(), reinterpret_cast<char*>(all.data()), on_file_ * sizeof(float), 0, error))
    lost_ = os_error(error);
  if (lost_.empty()) std::copy(pending_.begin(), pending_.end(), all.begin() + static_cast<std::ptrdiff_t>(on_file_));
  // The file may be closed only after the read back above. `on_file_` must drop to 0 with it, or
  // `read` would still look for samples in the file.
  fd_.reset();
  on_file_ = 0;
  pending_ = std::move(all);
}

void AudioSpool::clear() {
  pending_.clear();
  on_file_ = 0;
  lost_.clear();
  if (fd_ && ::ftruncate(fd_.get(), 0) != 0) fd_.reset();  // start over in memory
}

void AudioSpool::reserve(std::size_t samples) {
  if (!fd_) pending_.reserve(samples);
}

std::size_t AudioSpool::frames() const {
  // The division leaves out an unfinished last frame: 7 stereo samples count as 3 frames.
  return spec_.channels == 0 ? 0 : (on_file_ + pending_.size()) / spec_.channels;
}

std::expected<void, TranscribeCoreError> AudioSpool::read(std::size_t first_frame, std::size_t count,
                                                          std::vector<float>& out) const {
  if (!lost_.empty())
    return std::unexpected(TranscribeCoreError::from("read spooled audio failed: " + lost_));
  const std::size_t channels = spec_.channels;
  // From here on positions are in samples, not frames. In stereo with 65536 samples on file,
  // frames 32760 to 32780 are samples 65520 to 65560: 16 come from the file and 24 from the start
  // of `pending_`.
  const std::size_t first = std::min(first_frame, frames()) * channels;
  const std::size_t end = first + std::min(count, frames() - first / channels) * channels;
  out.resize(end - first);
  // The file holds [0, on_file_), the pending samples follow it.
  if (first < on_file_) {
    const std::size_t from_file = std::min(end, on_file_) - first;
    int error = 0;
    if (!read_all_at(fd_.get(), reinterpret_cast<char*>(out.data()), from_file * sizeof(float),
                     static_cast<std::uint64_t>(first) * sizeof(float), error))
      return std::unexpected(TranscribeCoreError::from("read spooled audio failed: " + os_error(error)));
  }
  if (end > on_file_) {
    const std::size_t from = std::max(first, on_file_);
    std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(from - on_file_),
              pending_.begin() + static_cast<std::ptrdiff_t>(end - on_file_),
              out.begin() + static_cast<std::ptrdiff_t>(from - first));
  }
  return {};
}

std::expected<AudioBuffer, TranscribeCoreError> AudioSpool::into_buffer() && {
  // `read_all` must run before the file and its counters are reset. In memory mode the vector is
  // moved out instead, without a second copy.
  if (fd_) {
    auto all = read_all();
    fd_.reset();
    on_file_ = 0;
    pending_.clear();
    return all;
  }
  if (!lost_.empty()) return std::unexpected(TranscribeCoreError::from("read spooled audio failed: " + lost_));
  return AudioBuffer::create(std::move(pending_), spec_);
}

}  // namespace pmx::transcribe_core
