/*
 * Turns float samples into 16-bit PCM bytes and appends them to a WAV file through a memory
 * buffer. Samples enter by write or record, drain moves the buffer to the file at the offset that
 * on_disk_ gives, and flush then puts on_disk_ into the header's size fields. Both kinds of write
 * name their offset, so rewriting the header never disturbs where the next samples go. After a
 * failure, settle tries to bring on_disk_, the file's length and the header back into agreement.
 */
#include "live_recording/wav_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace pmx::live_recording {

namespace {

// Lowest byte first, as RIFF stores numbers: 32000 is 0x7D00 and becomes 00 7D 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::array<std::uint8_t, kWavHeaderBytes> header(std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes, so it is 44 - 8 = 36 plus the data; one second of
  // audio gives 36 + 32000 = 32036.
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);     // fmt chunk size
  put_u16(h.data() + 20, 1);      // PCM
  put_u16(h.data() + 22, 1);      // mono
  put_u32(h.data() + 24, 16000);  // sample rate
  put_u32(h.data() + 28, 32000);  // byte rate
  put_u16(h.data() + 32, 2);      // block align
  put_u16(h.data() + 34, 16);     // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    // pwrite may take only part of the data, so the loop goes on from the first byte not yet
    // written. On false, errno still holds the reason for the caller.
    const auto n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

std::expected<void, std::string> write_sizes_at(int fd, std::uint64_t data_bytes) {
  // The cast loses nothing: write refuses samples beyond kWavMaxDataBytes and repair_wav caps the
  // size at it.
  const auto h = header(static_cast<std::uint32_t>(data_bytes));
  // Only the two size fields change.
  if (!pwrite_all(fd, h.data() + 4, 4, 4) || !pwrite_all(fd, h.data() + 40, 4, 40)) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;  // a NaN cast to an integer is undefined
  // 0.5 scales to 16383.5 and becomes 16383; -1 becomes -32767, and infinities end at plus or
  // minus 32767.
  const float scaled = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

std::expected<WavRecorder, std::error_code> WavRecorder::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  WavRecorder wav(fd, path);
  const auto h = header(0);
  if (!pwrite_all(fd, h.data(), h.size(), 0)) {
    const std::error_code ec(errno, std::generic_category());
    ::close(fd);
    // Keeps the destructor of wav from closing the same descriptor number twice.
    wav.fd_ = -1;
    std::filesystem::remove(path);
    return std::unexpected(ec);
  }
  wav.buffer_.reserve(kWavBufferBytes);
  return wav;
}

WavRecorder::WavRecorder(WavRecorder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      on_disk_(other.on_disk_),
      since_flush_(other.since_flush_),
      buffer_(std::move(other.buffer_)) {}

WavRecorder& WavRecorder::operator=(WavRecorder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    on_disk_ = other.on_disk_;
    since_flush_ = other.since_flush_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WavRecorder::~WavRecorder() {
  // Buffered samples are not written here; finish or flush must have run for them to reach the
  // file.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, recording::RecordingError> WavRecorder::write(std::span<const float> samples) {
  if (fd_ < 0) return std::unexpected(recording::RecordingError::write_failed("the file is closed"));
  // Buffered bytes count too, and a span that does not fit is refused before any of its samples is
  // taken.
  if (!within_riff_limit(on_disk_ + buffer_.size(), samples.size()))
    return std::unexpected(recording::RecordingError::write_failed("the recording reached the WAV size limit"));
  for (const float x : samples) {
    const auto v = static_cast<std::uint16_t>(to_pcm16(x));
    buffer_.push_back(static_cast<std::uint8_t>(v));
    buffer_.push_back(static_cast<std::uint8_t>(v >> 8));
    if (buffer_.size() >= kWavBufferBytes) {
      if (auto drained = drain(); !drained) return drained;
    }
  }
  return {};
}

std::expected<void, recording::RecordingError> WavRecorder::record(std::span<const float> samples) {
  if (auto written = write(samples); !written) return written;
  since_flush_ += samples.size();
  // Whole chunks are counted: with 1024 samples each, the 47th brings 48128 and flushes. The reset
  // comes first, so after a failed flush record tries again only after another 48000 samples.
  if (since_flush_ > 47999) {
    since_flush_ = 0;
    return flush();
  }
  return {};
}

std::expected<void, recording::RecordingError> WavRecorder::drain() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const auto n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                            static_cast<off_t>(kWavHeaderBytes + on_disk_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // settle makes more system calls, which can overwrite errno.
      const int err = errno;
      // The bytes before the failure are in the file and must count before settle rounds down:
      // 1001 bytes become 1000.
      on_disk_ += done;
      buffer_.clear();
      settle();
      return std::unexpected(recording::RecordingError::write_failed(errno_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  on_disk_ += done;
  buffer_.clear();
  return {};
}

void WavRecorder::settle() {
  // A write can stop inside a sample; every later sample would be shifted.
  on_disk_ -= on_disk_ % 2;
  // Both results are ignored because the callers already return the first error.
  [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(kWavHeaderBytes + on_disk_));
  [[maybe_unused]] auto sizes = write_sizes();
}

std::expected<void, std::string> WavRecorder::write_sizes() { return write_sizes_at(fd_, on_disk_); }

std::expected<void, recording::RecordingError> WavRecorder::flush() {
  if (fd_ < 0) return std::unexpected(recording::RecordingError::write_failed("the file is closed"));
  if (auto drained = drain(); !drained) return drained;
  if (auto sizes = write_sizes(); !sizes) {
    settle();
    return std::unexpected(recording::RecordingError::write_failed(sizes.error()));
  }
  return {};
}

std::expected<void, recording::RecordingError> WavRecorder::finish() {
  auto flushed = flush();
  if (fd_ >= 0) {
    // The descriptor is closed even after a failed flush, whose error then wins over one from
    // close.
    if (::close(fd_) != 0 && flushed) flushed = std::unexpected(recording::RecordingError::write_failed(errno_text(errno)));
    fd_ = -1;
  }
  return flushed;
}

std::expected<std::uint64_t, std::string> repair_wav(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  if (::pread(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
    return std::unexpected(std::string("shorter than a WAV header"));
  if (std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(h.data() + 8, "WAVE", 4) != 0 ||
      std::memcmp(h.data() + 36, "data", 4) != 0)
    return std::unexpected(std::string("not a recording WAV file"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  // The full header was read, so the length is at least 44 and the subtraction cannot wrap.
  std::uint64_t data = static_cast<std::uint64_t>(st.st_size) - kWavHeaderBytes;
  // The limit 4294967259 is odd, so it is lowered by one as well to keep whole samples.
  data = std::min<std::uint64_t>(data - data % 2, kWavMaxDataBytes - kWavMaxDataBytes % 2);
  if (::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data)) != 0) return std::unexpected(errno_text(errno));
  if (auto sizes = write_sizes_at(fd, data); !sizes) return std::unexpected(sizes.error());
  return data / 2;
}

}  // namespace pmx::live_recording
