#include "task/media_decoder/media_decoder.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "task/media_decoder/ffmpeg.hpp"
#include "task/media_decoder/tool_run.hpp"

namespace pmx::task::media_decoder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::media_decoder";
constexpr std::size_t kReadBytes = 65536;
constexpr int kPipeBytes = 1 << 20;
constexpr std::uint64_t kBytesPerSecond = 16000 * 4;
constexpr auto kRepeatEvery = std::chrono::milliseconds(250);

// Expected output bytes from the scanned duration, saturating; 0 when unknown.
std::uint64_t expected_bytes(double seconds) {
  const double bytes = seconds * static_cast<double>(kBytesPerSecond);
  if (!(bytes > 0.0)) return 0;
  if (bytes >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

// Drains the tool's standard error on a plain thread; joined (or waited for)
// only after the child is gone, so it always reaches the end.
class StderrReader {
 public:
  explicit StderrReader(UniqueFd fd) : fd_(std::move(fd)) {
    thread_ = std::thread([this] {
      std::string bytes;
      char buffer[4096];
      for (;;) {
        const auto n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
          bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      text_ = stderr_detail(bytes);
    });
  }
  ~StderrReader() {
    if (thread_.joinable()) thread_.join();
  }
  StderrReader(const StderrReader&) = delete;
  StderrReader& operator=(const StderrReader&) = delete;

  std::string finish() {
    thread_.join();
    return std::move(text_);
  }

 private:
  UniqueFd fd_;
  std::string text_;
  std::thread thread_;
};

// The percent rules: a rise is reported at once, otherwise the last percent
// is repeated every 250 ms while data flows.
class ProgressPacer {
 public:
  explicit ProgressPacer(const OnProgress& on_progress) : on_progress_(on_progress) {}

  // The expected byte count once the scan knows it; 0 = unknown.
  void set_expected(std::uint64_t expected) { expected_ = expected; }

  std::expected<void, MediaDecodeError> start() { return call(0); }

  std::expected<void, MediaDecodeError> after_read(std::uint64_t bytes_read) {
    const auto elapsed = std::chrono::steady_clock::now() - last_call_;
    if (expected_ > 0) {
      const std::uint64_t scaled = bytes_read > UINT64_MAX / 100 ? UINT64_MAX : bytes_read * 100;
      const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / expected_, 99));
      if (percent > last_) return call(percent);
    }
    if (elapsed >= kRepeatEvery) return call(last_);
    return {};
  }

 private:
  std::expected<void, MediaDecodeError> call(std::uint8_t percent) {
    last_call_ = std::chrono::steady_clock::now();
    last_ = percent;
    return on_progress_(percent);
  }

  const OnProgress& on_progress_;
  std::uint64_t expected_ = 0;
  std::uint8_t last_ = 0;
  std::chrono::steady_clock::time_point last_call_;
};

// Hours of samples fill hundreds of thousands of fresh pages; huge pages make
// the first touch of that memory far cheaper. Best effort.
void prefer_huge_pages(std::vector<float>& samples) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(samples.data());
  const auto end = begin + samples.capacity() * sizeof(float);
  const auto aligned = (begin + kHuge - 1) & ~(kHuge - 1);
  if (end > aligned + kHuge) ::madvise(reinterpret_cast<void*>(aligned), (end - aligned) & ~(kHuge - 1), MADV_HUGEPAGE);
}

enum class Readable { Yes, Cancelled, Error };

// Waits until `fd` can be read, checking `cancelled` every 100 ms.
Readable wait_readable(int fd, const CancelCheck& cancelled) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kCancelPollMs);
    if (ready > 0) return Readable::Yes;
    if (ready < 0 && errno != EINTR) return Readable::Error;
    if (cancelled && cancelled()) return Readable::Cancelled;
  }
}

}  // namespace

std::expected<AudioBuffer, MediaDecodeError> decode_media_with_progress(const fs::path& input,
                                                                        const OnProgress& on_progress,
                                                                        const CancelCheck& cancelled) {
  const auto tool = ffmpeg_path();
  if (!tool) return std::unexpected(tool.error());
  const auto tracks = audio_tracks(*tool, input, cancelled);
  if (!tracks) return std::unexpected(tracks.error());
  // The scan only feeds the percent and the reservation, so it runs beside
  // the decode instead of before it; the decode ends it when done first.
  std::atomic<bool> scan_abandoned{false};
  const CancelCheck scan_cancelled = [&] { return scan_abandoned.load() || (cancelled && cancelled()); };
  std::future<std::expected<double, MediaDecodeError>> scan;
  try {
    scan = std::async(std::launch::async, [&] { return scan_duration_secs(*tool, input, scan_cancelled); });
  } catch (const std::system_error&) {
    // No thread for the scan: decode without a percent.
  }
  struct AbandonScan {
    std::atomic<bool>& flag;
    ~AbandonScan() { flag = true; }
  };
  // Declared after the future, so the scan is told to stop before the future waits for it.
  const AbandonScan abandon{scan_abandoned};

  auto spawned = ChildProcess::spawn(*tool, decode_args(input, mix_filter(*tracks)), ChildProcess::Output::Pipe,
                                     ChildProcess::Output::Pipe);
  if (!spawned) return std::unexpected(spawn_failed(spawned.error()));
  // Declared before the child, so the child is killed and reaped first and the
  // reader then sees its standard error close.
  std::optional<StderrReader> reader;
  ChildProcess child = std::move(*spawned);
  try {
    reader.emplace(std::move(child.err()));
  } catch (const std::system_error& e) {
    return std::unexpected(failed("read", fmt::format("cannot start the error reader: {}", e.what())));
  }

  std::vector<float> samples;
  try {
    const int out = child.out().get();
    // A larger pipe lets the tool run ahead instead of waiting for each of our reads.
    ::fcntl(out, F_SETPIPE_SZ, kPipeBytes);
    std::vector<char> buffer(kReadBytes);
    std::size_t carried = 0;
    std::uint64_t bytes_read = 0;
    ProgressPacer pacer(on_progress);
    if (auto started = pacer.start(); !started) return std::unexpected(started.error());
    for (;;) {
      const auto readable = wait_readable(out, cancelled);
      if (readable == Readable::Cancelled) return std::unexpected(cancelled_error());
      if (readable == Readable::Error) return std::unexpected(failed("read", std::strerror(errno)));
      const auto n = ::read(out, buffer.data() + carried, kReadBytes - carried);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(failed("read", std::strerror(errno)));
      }
      if (n == 0) break;
      if (scan.valid() && scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const auto duration = scan.get();
        if (!duration && duration.error().kind == MediaDecodeError::Kind::Cancelled) {
          return std::unexpected(duration.error());
        }
        const auto expected = duration ? expected_bytes(*duration) : 0;
        // Headroom of one second and 1 % over the scanned length: resampling may
        // add a little, and growing past the reservation would double the memory.
        const auto wanted = expected / 4 + expected / 400 + (expected > 0 ? 16000 : 0);
        samples.reserve(static_cast<std::size_t>(std::min(wanted, kMaxReservedSamples)));
        prefer_huge_pages(samples);
        pacer.set_expected(expected);
      }
      const std::size_t available = carried + static_cast<std::size_t>(n);
      const std::size_t whole = available / 4;
      const std::size_t old_size = samples.size();
      samples.resize(old_size + whole);
      // The tool writes little-endian floats, the host's own order here.
      std::memcpy(samples.data() + old_size, buffer.data(), whole * 4);
      carried = available - whole * 4;
      std::memmove(buffer.data(), buffer.data() + whole * 4, carried);
      bytes_read += static_cast<std::uint64_t>(n);
      if (auto reported = pacer.after_read(bytes_read); !reported) return std::unexpected(reported.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("read", "out of memory"));
  }

  const auto status = child.wait();
  if (!status) return std::unexpected(failed("wait", status.error().message()));
  const auto errors = reader->finish();
  if (!status->success()) {
    return std::unexpected(failed("decode", fmt::format("status={} stderr={}", status->text(), errors)));
  }
  if (samples.empty()) {
    log::warn(kTarget, "[task][media_decoder] decoded audio is empty stderr={}", errors);
    return std::unexpected(MediaDecodeError{MediaDecodeError::Kind::EmptyAudio, {}});
  }
  if (!errors.empty()) log::warn(kTarget, "[task][media_decoder] decoded with errors stderr={}", errors);
  if (auto done = on_progress(100); !done) return std::unexpected(done.error());
  auto audio = AudioBuffer::create(std::move(samples), transcribe_core::kEngineAudioSpec);
  if (!audio) return std::unexpected(failed("decode", audio.error().display()));
  return std::move(*audio);
}

std::expected<void, MediaDecodeError> report(const WatchSender<std::uint8_t>& sender, std::uint8_t percent) {
  if (!sender.send(percent)) {
    log::debug(kTarget, "[task][media_decoder] cancelled reason={}", "音频解码进度接收已结束");
    return std::unexpected(cancelled_error());
  }
  return {};
}

std::expected<AudioBuffer, MediaDecodeError> decode_media_to_audio_buffer(const fs::path& input,
                                                                          const WatchSender<std::uint8_t>& sender,
                                                                          std::stop_token stop) {
  const CancelCheck cancelled = [&] {
    if (stop.stop_requested()) {
      log::debug(kTarget, "[task][media_decoder] cancelled reason={}", "stop requested");
      return true;
    }
    if (sender.is_closed()) {
      log::debug(kTarget, "[task][media_decoder] cancelled reason={}", "音频解码进度接收已结束");
      return true;
    }
    return false;
  };
  return decode_media_with_progress(
      input, [&](std::uint8_t percent) { return report(sender, percent); }, cancelled);
}

}  // namespace pmx::task::media_decoder
