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
#include <span>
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
// only after the child is gone, so it always reaches the end. Only the start
// is kept: the detail shows 500 characters of it, and a long decode of a
// damaged file may report errors for hours without that stopping it.
class StderrReader {
 public:
  explicit StderrReader(UniqueFd fd) : fd_(std::move(fd)) {
    thread_ = std::thread([this] {
      std::string bytes;
      char buffer[4096];
      for (;;) {
        const auto n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
          const auto kept = std::min(static_cast<std::size_t>(n), kMaxToolOutput - bytes.size());
          bytes.append(buffer, kept);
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

// Faults in the reserved sample memory on its own thread, a window ahead of
// the samples written so far. Getting fresh memory from the system is the
// largest cost of holding hours of samples (several seconds an hour on a
// virtual machine); done here it overlaps the tool's decoding instead of
// delaying the reads. Populating changes no content. Best effort: without
// the system call (older kernels) the reads fault the pages in themselves.
class Prefaulter {
 public:
  Prefaulter(const std::vector<float>& samples, const std::atomic<std::size_t>& written)
      : base_(reinterpret_cast<std::uintptr_t>(samples.data())),
        end_(base_ + samples.capacity() * sizeof(float)),
        written_(written) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prefaulter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

 private:
  static constexpr std::uintptr_t kWindow = 64u << 20;
  static constexpr std::uintptr_t kChunk = 4u << 20;
  static constexpr std::uintptr_t kPage = 4096;

  void run() {
    auto done = (base_ + kPage - 1) & ~(kPage - 1);
    while (!stop_ && done < end_) {
      const auto target = std::min(end_, base_ + written_.load(std::memory_order_relaxed) * sizeof(float) + kWindow);
      if (done + kPage > target) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const auto length = std::min(target - done, kChunk) & ~(kPage - 1);
      if (length == 0) break;
      if (::madvise(reinterpret_cast<void*>(done), length, MADV_POPULATE_WRITE) != 0) break;
      done += length;
    }
  }

  std::uintptr_t base_;
  std::uintptr_t end_;
  const std::atomic<std::size_t>& written_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Where the decoded samples go.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void restart() = 0;                 // the decode starts over
  virtual void expect(double seconds) = 0;    // the expected length, once known
  virtual void append(std::span<const float> samples) = 0;
  virtual std::size_t size() const = 0;
};

// One list in memory, reserved from the expected length and faulted in ahead
// of the writes.
class MemorySink final : public SampleSink {
 public:
  void restart() override {
    samples.clear();
    written = 0;
  }
  // Reserves with a headroom of 1 % and one second (resampling may add a
  // little; growing past the reservation would double the memory), never
  // for more than the cap.
  void expect(double seconds) override {
    const auto expected = expected_bytes(seconds);
    if (expected == 0) return;
    const auto wanted = std::min(expected / 4 + expected / 400 + 16000, kMaxReservedSamples);
    if (wanted <= samples.capacity()) return;
    prefaulter.reset();  // the memory it works on moves
    samples.reserve(static_cast<std::size_t>(wanted));
    prefer_huge_pages(samples);
    try {
      prefaulter.emplace(samples, written);
    } catch (const std::system_error&) {
      // No thread: the reads fault the pages in.
    }
  }
  void append(std::span<const float> more) override {
    // Past the reservation the samples move: stop populating the old block first.
    if (samples.size() + more.size() > samples.capacity()) prefaulter.reset();
    samples.insert(samples.end(), more.begin(), more.end());
    written.store(samples.size(), std::memory_order_relaxed);
  }
  std::size_t size() const override { return samples.size(); }
  void done() { prefaulter.reset(); }

  std::vector<float> samples;

 private:
  std::atomic<std::size_t> written{0};
  // Declared after the samples: stopped before they are released.
  std::optional<Prefaulter> prefaulter;
};

// The spool: a window of samples in memory, the rest in its file.
class SpoolSink final : public SampleSink {
 public:
  explicit SpoolSink(const fs::path& dir) : spool(transcribe_core::kEngineAudioSpec, dir) {}
  void restart() override { spool.clear(); }
  void expect(double seconds) override {
    const auto expected = expected_bytes(seconds);
    if (expected > 0) spool.reserve(static_cast<std::size_t>(std::min(expected / 4 + 16000, kMaxReservedSamples)));
  }
  void append(std::span<const float> more) override { spool.append(more); }
  std::size_t size() const override { return spool.frames(); }

  AudioSpool spool;
};

std::expected<void, MediaDecodeError> decode_into(const fs::path& input, const OnProgress& on_progress,
                                                  const CancelCheck& cancelled, SampleSink& sink);

}  // namespace

std::expected<AudioBuffer, MediaDecodeError> decode_media_with_progress(const fs::path& input,
                                                                        const OnProgress& on_progress,
                                                                        const CancelCheck& cancelled) {
  MemorySink sink;
  if (auto decoded = decode_into(input, on_progress, cancelled, sink); !decoded) return std::unexpected(decoded.error());
  sink.done();
  auto audio = AudioBuffer::create(std::move(sink.samples), transcribe_core::kEngineAudioSpec);
  if (!audio) return std::unexpected(failed("decode", audio.error().display()));
  return std::move(*audio);
}

std::expected<AudioSpool, MediaDecodeError> decode_media_to_spool(const fs::path& input, const OnProgress& on_progress,
                                                                  const CancelCheck& cancelled,
                                                                  const fs::path& spool_dir) {
  SpoolSink sink(spool_dir);
  if (auto decoded = decode_into(input, on_progress, cancelled, sink); !decoded) return std::unexpected(decoded.error());
  return std::move(sink.spool);
}

namespace {

std::expected<void, MediaDecodeError> decode_into(const fs::path& input, const OnProgress& on_progress,
                                                  const CancelCheck& cancelled, SampleSink& sink) {
  const auto tool = ffmpeg_path();
  if (!tool) return std::unexpected(tool.error());

  // The listing runs beside the decode instead of before it. Nearly every
  // file has one audio track starting with the container, which "-vn"
  // decodes: that decode starts at once, and the listing's answer either
  // confirms it, ends the decode with its error, or restarts it with the
  // mixing graph. The scan only feeds the percent and the reservation, so it
  // runs only when the listing has no measured duration: each run of the tool
  // costs about as much to start as a short file costs to decode.
  std::atomic<bool> sides_abandoned{false};
  const CancelCheck side_cancelled = [&] { return sides_abandoned.load() || (cancelled && cancelled()); };
  std::future<std::expected<StreamListing, MediaDecodeError>> listing;
  std::future<std::expected<double, MediaDecodeError>> scan;
  std::optional<std::expected<StreamListing, MediaDecodeError>> listed;
  try {
    listing = std::async(std::launch::async, [&] { return stream_listing(*tool, input, side_cancelled); });
  } catch (const std::system_error&) {
    listed = stream_listing(*tool, input, cancelled);  // no thread: list first
  }
  const auto start_scan = [&] {
    try {
      scan = std::async(std::launch::async,
                        [&] { return scan_duration_secs(*tool, input, (*listed)->tracks, side_cancelled); });
    } catch (const std::system_error&) {
      // No thread for the scan: decode without a percent.
    }
  };
  struct AbandonSides {
    std::atomic<bool>& flag;
    ~AbandonSides() { flag = true; }
  };
  // Declared after the futures, so the side runs are told to stop before the futures wait for them.
  const AbandonSides abandon{sides_abandoned};

  // Members in this order: the child is killed and reaped before the reader
  // is joined, so the reader sees its standard error close.
  struct Decode {
    explicit Decode(ChildProcess started) : child(std::move(started)) {}
    std::optional<StderrReader> reader;
    ChildProcess child;
  };
  std::optional<Decode> decode;
  // Floats, so whole samples are read from it as floats; filled as bytes.
  std::vector<float> buffer(kReadBytes / sizeof(float));
  char* const bytes = reinterpret_cast<char*>(buffer.data());
  std::size_t carried = 0;
  std::uint64_t bytes_read = 0;
  ProgressPacer pacer(on_progress);
  bool mixing = false;
  bool picked_by_tool = false;

  const auto start_decode = [&](const std::optional<std::string>& graph) -> std::expected<void, MediaDecodeError> {
    mixing = graph.has_value();
    decode.reset();
    sink.restart();
    carried = 0;
    bytes_read = 0;
    auto spawned = ChildProcess::spawn(*tool, decode_args(input, graph), ChildProcess::Output::Pipe,
                                       ChildProcess::Output::Pipe);
    if (!spawned) return std::unexpected(spawn_failed(spawned.error()));
    decode.emplace(std::move(*spawned));
    // A larger pipe lets the tool run ahead instead of waiting for each of our reads.
    ::fcntl(decode->child.out().get(), F_SETPIPE_SZ, kPipeBytes);
    try {
      decode->reader.emplace(std::move(decode->child.err()));
    } catch (const std::system_error& e) {
      return std::unexpected(failed("read", fmt::format("cannot start the error reader: {}", e.what())));
    }
    return {};
  };

  // Takes the listing's answer once it is there (waiting for it when `wait`;
  // a wait at the end of the output needs no scan any more). Answers whether
  // the decode was restarted with the mixing graph.
  bool settled = false;
  const auto settle = [&](bool wait, bool at_end = false) -> std::expected<bool, MediaDecodeError> {
    if (settled) return false;
    if (!listed) {
      for (;;) {
        if (listing.wait_for(std::chrono::milliseconds(wait ? kCancelPollMs : 0)) == std::future_status::ready) break;
        if (!wait) return false;
        if (cancelled && cancelled()) return std::unexpected(cancelled_error());
      }
      listed = listing.get();
    }
    settled = true;
    if (!*listed) return std::unexpected((*listed).error());
    if (const auto listed_secs = (*listed)->duration_secs) {
      sink.expect(*listed_secs);
      pacer.set_expected(expected_bytes(*listed_secs));
    } else if (!at_end) {
      start_scan();
    }
    const auto graph = mix_filter((*listed)->tracks);
    if (!graph) return false;
    if (auto restarted = start_decode(graph); !restarted) return std::unexpected(restarted.error());
    return true;
  };
  // A failure of the decode before the listing answered gives way to the
  // listing's own error (a file without audio fails the "-vn" decode too).
  const auto fail = [&](MediaDecodeError error) -> std::unexpected<MediaDecodeError> {
    if (!settled && error.kind != MediaDecodeError::Kind::Cancelled) {
      if (auto listing_answer = settle(true, true); !listing_answer) return std::unexpected(listing_answer.error());
    }
    return std::unexpected(std::move(error));
  };

  try {
    if (listed) {
      if (auto answer = settle(true); !answer) return std::unexpected(answer.error());
    }
    if (!decode) {
      if (auto started = start_decode(std::nullopt); !started) return fail(started.error());
    }
    if (auto started = pacer.start(); !started) return std::unexpected(started.error());
    for (;;) {
      if (auto answer = settle(false); !answer) return std::unexpected(answer.error());
      const int out = decode->child.out().get();
      // Waits at most 100 ms at a time, so a stop and the listing's answer are
      // both seen while the tool is silent.
      pollfd entry{out, POLLIN, 0};
      const int ready = ::poll(&entry, 1, kCancelPollMs);
      if (ready < 0 && errno != EINTR) return fail(failed("read", std::strerror(errno)));
      if (ready <= 0) {
        if (cancelled && cancelled()) return std::unexpected(cancelled_error());
        // A tool that has ended while something it started still holds its
        // output: ending its group closes that output.
        if (auto ended = decode->child.try_wait(); !ended) return fail(failed("wait", ended.error().message()));
        continue;
      }
      const auto n = ::read(out, bytes + carried, kReadBytes - carried);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failed("read", std::strerror(errno)));
      }
      if (n == 0) {
        auto answer = settle(true, true);
        if (!answer) return std::unexpected(answer.error());
        if (*answer) continue;  // restarted with the mixing graph
        // A graph naming a stream the file lacks (a listing of the tool's
        // own text that a stream language shaped) fails before any sample:
        // the tool then picks the audio itself.
        if (mixing && !picked_by_tool && sink.size() == 0) {
          if (const auto status = decode->child.wait(); status && !status->success()) {
            log::warn(kTarget, "[task][media_decoder] mixing failed, decoding the audio the tool picks");
            picked_by_tool = true;
            if (auto restarted = start_decode(std::nullopt); !restarted) return std::unexpected(restarted.error());
            continue;
          }
        }
        break;
      }
      if (scan.valid() && scan.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const auto duration = scan.get();
        if (!duration && duration.error().kind == MediaDecodeError::Kind::Cancelled) {
          return std::unexpected(duration.error());
        }
        if (duration) sink.expect(*duration);
        pacer.set_expected(duration ? expected_bytes(*duration) : 0);
      }
      const std::size_t available = carried + static_cast<std::size_t>(n);
      const std::size_t whole = available / 4;
      // The tool writes little-endian floats, the host's own order here.
      sink.append(std::span<const float>(buffer.data(), whole));
      carried = available - whole * 4;
      std::memmove(bytes, bytes + whole * 4, carried);
      bytes_read += static_cast<std::uint64_t>(n);
      if (auto reported = pacer.after_read(bytes_read); !reported) return std::unexpected(reported.error());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(failed("read", "out of memory"));
  }
  const auto status = decode->child.wait();
  if (!status) return std::unexpected(failed("wait", status.error().message()));
  const auto errors = decode->reader->finish();
  if (!status->success()) {
    return std::unexpected(failed("decode", fmt::format("status={} stderr={}", status->text(), errors)));
  }
  if (sink.size() == 0) {
    log::warn(kTarget, "[task][media_decoder] decoded audio is empty stderr={}", errors);
    return std::unexpected(MediaDecodeError{MediaDecodeError::Kind::EmptyAudio, {}});
  }
  if (!errors.empty()) log::warn(kTarget, "[task][media_decoder] decoded with errors stderr={}", errors);
  if (auto done = on_progress(100); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<void, MediaDecodeError> report(const WatchSender<std::uint8_t>& sender, std::uint8_t percent) {
  if (!sender.send(percent)) {
    log::debug(kTarget, "[task][media_decoder] cancelled reason={}", "音频解码进度接收已结束");
    return std::unexpected(cancelled_error());
  }
  return {};
}

namespace {

CancelCheck cancel_check(const WatchSender<std::uint8_t>& sender, const std::stop_token& stop) {
  return [&sender, stop] {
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
}

}  // namespace

std::expected<AudioBuffer, MediaDecodeError> decode_media_to_audio_buffer(const fs::path& input,
                                                                          const WatchSender<std::uint8_t>& sender,
                                                                          std::stop_token stop) {
  return decode_media_with_progress(
      input, [&](std::uint8_t percent) { return report(sender, percent); }, cancel_check(sender, stop));
}

std::expected<AudioSpool, MediaDecodeError> decode_media_to_spool(const fs::path& input,
                                                                  const WatchSender<std::uint8_t>& sender,
                                                                  std::stop_token stop, const fs::path& spool_dir) {
  return decode_media_to_spool(
      input, [&](std::uint8_t percent) { return report(sender, percent); }, cancel_check(sender, stop), spool_dir);
}

}  // namespace pmx::task::media_decoder
