/*
 * Runs each input device on a thread of its own and delivers its sound as 16 kHz mono blocks
 * through a channel. The thread opens the device, reports the outcome once through a promise, then
 * reads, mixes down, resamples and sends until it is stopped or the device fails. Failures after a
 * successful open travel as the last message in the channel, never through the promise. Control
 * runs the other way through a shared stop signal, which is raised when the owning capture object
 * is destroyed and followed by a join. A mixed recording runs two such captures whose receivers
 * feed a third thread.
 */
#include "recording/capture.hpp"

#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "recording/mixer.hpp"
#include "transcribe_core/audio/stream_resampler.hpp"

namespace pmx::recording {

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::recording::capture";
}

// --- StopSignal -------------------------------------------------------------

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}
StopSignal::~StopSignal() { ::close(fd_); }

// Adds to the eventfd's counter. The waits here only poll and never read it back, so once raised
// the signal stays raised for every later check and for each thread that looks.
void StopSignal::raise() {
  const std::uint64_t one = 1;
  // The write can only be turned away when the counter is full, and the signal is raised by then
  // anyway.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool StopSignal::raised() const { return wait_for(std::chrono::milliseconds(0)); }

// True as soon as the signal is raised, false at the timeout. The deadline is fixed once, so a
// wait interrupted by a system signal continues with the time left instead of starting over.
bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative timeout as waiting for ever. A deadline
    // already past still gets one look at the descriptor, which is what raised relies on.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// --- the capture thread -----------------------------------------------------

namespace {

using transcribe_core::StreamResampler;

// The stream and its resampler travel together, since the resampler is built for the rate this one
// device settled on.
struct Opened {
  std::unique_ptr<InputStream> stream;
  StreamResampler resampler;
  bool named = false;  // a device the user chose by name, found as such
};

RecordingError disconnected(const CaptureInput& input, std::string_view detail) {
  return input.system_audio ? RecordingError::system_audio_disconnected(detail)
                            : RecordingError::microphone_disconnected(detail);
}

// Used for the first open and for every reopen, so the device list is searched afresh each time.
// System audio is refused before the backend is asked.
std::expected<Opened, RecordingError> open_input(CaptureBackend& backend, const CaptureInput& input) {
  if (input.system_audio) return std::unexpected(RecordingError(RecordingError::Kind::Unsupported));
  std::string name(kDefaultDevice);
  bool named = false;
  if (input.device) {
    const auto names = backend.input_device_names();
    // The name must match a listed one exactly. Otherwise the default device is used and named
    // stays false, which later allows a reopen after a failure.
    if (std::ranges::find(names, *input.device) != names.end()) {
      name = *input.device;
      named = true;
    } else {
      log::info(kTarget, "[recording][capture] device_missing action=use_default");
    }
  }
  auto stream = backend.open(name);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const auto config = (*stream)->config();
  log::info(kTarget, "[recording][capture] started sample_rate={} channels={} format={}", config.rate,
            config.channels, short_name(config.format));
  // Built with the rate the device really runs at, and for a single channel because the samples
  // are mixed down before they get here.
  auto resampler = StreamResampler::create(config.rate, kStreamRate, 1, 0);
  if (!resampler) return std::unexpected(RecordingError::microphone_unavailable(resampler.error().message));
  return Opened{std::move(*stream), std::move(*resampler), named};
}

// Holds a device to the wall clock. A real microphone never gets ahead of
// it by more than its buffer and a little drift; one that does (ALSA's null
// device, a file device) would otherwise fill the disk at disk speed.
class Pacer {
 public:
  explicit Pacer(const CaptureConfig& config) : config_(config) {}

  // How long to wait after `frames` more frames at `rate`; nothing when the
  // waits so far show the device is faster than real time.
  std::optional<std::chrono::nanoseconds> after(std::size_t frames, unsigned rate) {
    const auto now = std::chrono::steady_clock::now();
    // The clock starts with the first block, so time spent opening the device does not count as
    // slack.
    if (frames_ == 0) started_ = now;
    frames_ += frames;
    // The rate is held to at least 1 to keep the division defined.
    const std::chrono::duration<double> delivered(static_cast<double>(frames_) / std::max(rate, 1u));
    const std::chrono::duration<double> elapsed = now - started_;
    // The allowance is a fixed slack plus a share of the elapsed time. If 3 s of audio arrive
    // within 1 s, with a slack of 0.5 s and a drift of 0.01, the device is 3 - 1 - 0.51 = 1.49 s
    // ahead, and that is the wait.
    const auto allowed = std::chrono::duration<double>(config_.pace_slack) + elapsed * config_.clock_drift;
    const auto ahead = delivered - elapsed - allowed;
    if (ahead <= std::chrono::duration<double>::zero()) return std::chrono::nanoseconds::zero();
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(ahead);
    waited_ += wait;
    // The sum counts waits as they are handed out and is never reduced, so a source that keeps
    // running ahead reaches the limit however short its single waits are.
    if (waited_ >= config_.too_fast_after) return std::nullopt;
    return wait;
  }
  std::chrono::nanoseconds waited() const { return waited_; }

 private:
  // A reference: the configuration must outlive the pacer, as the thread object's member does.
  const CaptureConfig& config_;
  std::chrono::steady_clock::time_point started_{};  // at the first block
  std::uint64_t frames_ = 0;
  std::chrono::nanoseconds waited_{0};
};

// Everything the thread needs, held for as long as it runs. It owns the sending end of the audio
// channel and shares only the backend and the stop signal with others.
class CaptureThread {
 public:
  CaptureThread(std::shared_ptr<CaptureBackend> backend, CaptureInput input, CaptureConfig config,
                std::shared_ptr<StopSignal> stop, AudioSender audio)
      : backend_(std::move(backend)),
        input_(std::move(input)),
        config_(config),
        stop_(std::move(stop)),
        audio_(std::move(audio)) {}

  // The promise is fulfilled exactly once, before any audio is read, so the starter waits for the
  // open and no longer.
  void run(std::promise<std::expected<void, RecordingError>> report) {
    ::pthread_setname_np(::pthread_self(), "audio-capture");
    auto opened = open_input(*backend_, input_);
    if (!opened) {
      report.set_value(std::unexpected(opened.error()));
      return;
    }
    report.set_value({});
    Opened current = std::move(*opened);
    for (;;) {
      // Each reopened device gets a fresh call, and with it a new pacer and a cleared had_audio.
      auto next = capture(current);
      if (!next) return;
      current = std::move(*next);
    }
  }

 private:
  // Reads until stop or failure, tears down, and reopens when the rules allow.
  // Returns the reopened device, or nothing when the thread is done.
  std::optional<Opened> capture(Opened& opened) {
    // Local to one device on purpose: a reopened device that fails before delivering anything ends
    // the recording instead of being reopened over and over.
    bool had_audio = false;
    bool too_fast = false;
    // The failure is kept until the teardown is over, so the audio already captured goes out ahead
    // of the error.
    std::optional<std::string> pending;
    std::vector<float> mono;
    Pacer pacer(config_);
    for (bool reading = true; reading;) {
      auto result = opened.stream->read(*stop_);
      switch (result.kind) {
        case ReadResult::Kind::Audio: {
          had_audio = true;
          const auto stream_config = opened.stream->config();
          mono.clear();
          mix_down(result.audio, stream_config.format, stream_config.channels, mono);
          if (auto pushed = opened.resampler.push(mono); !pushed) {
            audio_.try_send(disconnected(input_, pushed.error().message));
            return std::nullopt;
          }
          auto block = opened.resampler.take_output();
          // The resampler may have no output ready yet, and empty blocks are not sent. A closed
          // channel means nobody listens any more, so the thread leaves without the teardown.
          if (!block.empty() && audio_.try_send(std::move(block)) == SendResult::Closed) return std::nullopt;
          // Counts the samples before resampling, at the device's own rate: 960 of them at 48000
          // Hz stand for 20 ms.
          const auto wait = pacer.after(mono.size(), stream_config.rate);
          if (!wait) {
            too_fast = true;
            reading = false;
          } else if (*wait > std::chrono::nanoseconds::zero() &&
                     stop_->wait_for(std::chrono::ceil<std::chrono::milliseconds>(*wait))) {
            reading = false;
          }
          break;
        }
        case ReadResult::Kind::Failed: pending = std::move(result.failure); reading = false; break;
        case ReadResult::Kind::Stopped: reading = false; break;
      }
    }

    // Teardown: what the device still holds goes into the converter, then its tail out.
    const auto config = opened.stream->config();
    // Has to come before the reset, which destroys the stream. The stream's configuration was
    // copied above for the same reason.
    auto rest = opened.stream->read_available();
    opened.stream.reset();
    mono.clear();
    mix_down(rest, config.format, config.channels, mono);
    if (auto pushed = opened.resampler.push(mono); !pushed) {
      audio_.try_send(disconnected(input_, pushed.error().message));
      return std::nullopt;
    }
    // A stop that arrives together with a device failure counts as an ordinary end: no error is
    // sent and nothing is reopened.
    if (stop_->raised()) pending.reset();
    // Finishing consumes the resampler, so this Opened cannot be used again; going on takes a new
    // one from reopen.
    auto tail = std::move(opened.resampler).finish();
    if (!tail) {
      audio_.try_send(disconnected(input_, tail.error().message));
      return std::nullopt;
    }
    // Sent before any of the errors below, which keeps an error the last message in the channel.
    audio_.try_send(std::move(*tail));

    // As with a failure, a stop raised in the meantime wins and the recording ends normally.
    if (too_fast && !stop_->raised()) {
      audio_.try_send(RecordingError::source_too_fast(
          fmt::format("waited={}ms rate={}", std::chrono::duration_cast<std::chrono::milliseconds>(pacer.waited()).count(),
                      config.rate)));
      return std::nullopt;
    }
    if (!pending) {
      log::info(kTarget, "[recording][capture] stopped");
      return std::nullopt;
    }
    // Reopening is only for a default device that has already delivered audio. A device chosen by
    // name is not silently replaced by another one, and one that never worked is not retried.
    if (!had_audio || opened.named) {
      audio_.try_send(disconnected(input_, *pending));
      return std::nullopt;
    }
    return reopen(*pending);
  }

  std::optional<Opened> reopen(const std::string& failure) {
    log::warn(kTarget, "[recording][capture] stream_failed action=reopen detail={}", failure);
    for (int attempt = 1; attempt <= config_.reopen_attempts; ++attempt) {
      // The pause comes before each try, the first included, and a stop during it ends the thread
      // without an error. Five attempts 200 ms apart would mean one second of waiting plus the
      // time the opens take.
      if (stop_->wait_for(config_.reopen_interval)) return std::nullopt;
      auto again = open_input(*backend_, input_);
      if (again) {
        log::info(kTarget, "[recording][capture] reopened attempt={}", attempt);
        return std::move(*again);
      }
    }
    // Reports the failure that broke the stream, not the error of the last attempt to reopen it.
    audio_.try_send(disconnected(input_, failure));
    return std::nullopt;
  }

  std::shared_ptr<CaptureBackend> backend_;
  CaptureInput input_;
  CaptureConfig config_;
  std::shared_ptr<StopSignal> stop_;
  AudioSender audio_;
};

}  // namespace

// --- DeviceCapture ----------------------------------------------------------

struct DeviceCapture::Running {
  std::shared_ptr<StopSignal> stop;
  std::thread thread;
  // Raising must come before joining: a thread waiting on a silent device has no timeout and would
  // never finish by itself. After a failed start the thread is already joined or never existed,
  // and the check skips it.
  ~Running() {
    stop->raise();
    if (thread.joinable()) thread.join();
  }
};

DeviceCapture::DeviceCapture(std::unique_ptr<Running> running) : running_(std::move(running)) {}
// The special members are defined here because unique_ptr can only delete Running where the type
// is complete.
DeviceCapture::DeviceCapture(DeviceCapture&&) noexcept = default;
// Replacing a running capture destroys its old Running, which stops and joins that thread first.
DeviceCapture& DeviceCapture::operator=(DeviceCapture&&) noexcept = default;
DeviceCapture::~DeviceCapture() = default;

// Returns only once the device is open or has failed. On success the caller gets the object that
// keeps the capture alive and the receiver for its audio.
std::expected<std::pair<DeviceCapture, AudioReceiver>, RecordingError> DeviceCapture::start(
    std::shared_ptr<CaptureBackend> backend, CaptureInput input, CaptureConfig config) {
  auto [audio_tx, audio_rx] = channel<AudioMessage>();
  auto stop = std::make_shared<StopSignal>();
  std::promise<std::expected<void, RecordingError>> report;
  auto reported = report.get_future();
  // Copied now, because input is moved into the thread's body and the error paths below still need
  // to know.
  const bool system_audio = input.system_audio;

  auto running = std::make_unique<Running>();
  running->stop = stop;
  try {
    running->thread = std::thread(
        [body = std::make_shared<CaptureThread>(std::move(backend), std::move(input), config, stop,
                                                std::move(audio_tx)),
         report = std::move(report)]() mutable { body->run(std::move(report)); });
  } catch (const std::system_error& e) {
    return std::unexpected(system_audio ? RecordingError::system_audio_unavailable(e.what())
                                        : RecordingError::microphone_unavailable(e.what()));
  }
  // The open is non-blocking, so this wait is short even for a busy device.
  std::expected<void, RecordingError> outcome;
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
    // Reached when the promise is destroyed without a value, which makes get throw instead of
    // blocking for ever.
    outcome = std::unexpected(system_audio ? RecordingError::system_audio_unavailable("thread exited")
                                           : RecordingError::microphone_unavailable("thread exited"));
  }
  if (!outcome) {
    // The thread returns right after reporting a failed open, so this join is short.
    running->thread.join();
    return std::unexpected(std::move(outcome.error()));
  }
  return std::pair{DeviceCapture(std::move(running)), std::move(audio_rx)};
}

// --- AudioCapture -----------------------------------------------------------

std::expected<std::pair<AudioCapture, AudioReceiver>, RecordingError> AudioCapture::start(
    const RecordingSource& source, std::shared_ptr<CaptureBackend> backend, CaptureConfig config) {
  using Kind = RecordingSource::Kind;
  if (source.kind == Kind::Microphone) {
    auto mic = DeviceCapture::start(std::move(backend), CaptureInput{false, source.device}, config);
    if (!mic) return std::unexpected(std::move(mic.error()));
    std::vector<DeviceCapture> captures;
    captures.push_back(std::move(mic->first));
    // With a single source there is no mixer: the device's own receiver goes straight to the
    // caller, and the empty thread is not joinable.
    return std::pair{AudioCapture(std::move(captures), {}), std::move(mic->second)};
  }
  if (source.kind == Kind::SystemAudio) {
    auto system = DeviceCapture::start(std::move(backend), CaptureInput{true, std::nullopt}, config);
    if (!system) return std::unexpected(std::move(system.error()));
    std::vector<DeviceCapture> captures;
    captures.push_back(std::move(system->first));
    return std::pair{AudioCapture(std::move(captures), {}), std::move(system->second)};
  }

  // Mixed: the default microphone, then system audio, joined by the mixer.
  auto mic = DeviceCapture::start(backend, CaptureInput{false, std::nullopt}, config);
  if (!mic) return std::unexpected(std::move(mic.error()));
  auto system = DeviceCapture::start(backend, CaptureInput{true, std::nullopt}, config);
  if (!system) return std::unexpected(std::move(system.error()));  // drops (stops) the microphone
  auto [out_tx, out_rx] = channel<AudioMessage>();
  std::thread mixer;
  try {
    mixer = std::thread([mic_rx = std::move(mic->second), sys_rx = std::move(system->second),
                         out = std::move(out_tx)]() mutable {
      ::pthread_setname_np(::pthread_self(), "audio-mix");
      mix::run(std::move(mic_rx), std::move(sys_rx), std::move(out));
    });
  } catch (const std::system_error& e) {
    { auto dropped = std::move(system->first); }
    { auto dropped = std::move(mic->first); }
    return std::unexpected(RecordingError::system_audio_unavailable(e.what()));
  }
  // The order in this vector is the order in which stop ends the captures, microphone first.
  std::vector<DeviceCapture> captures;
  captures.push_back(std::move(mic->first));
  captures.push_back(std::move(system->first));
  return std::pair{AudioCapture(std::move(captures), std::move(mixer)), std::move(out_rx)};
}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
  if (this != &other) {
    // The old capture has to finish first: assigning to a std::thread that is still joinable ends
    // the process.
    stop();
    captures_ = std::move(other.captures_);
    mixer_ = std::move(other.mixer_);
  }
  return *this;
}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::stop() {
  // In start order, each waiting for its thread; the mixer then ends by itself.
  auto captures = std::move(captures_);
  // Moving each capture into a local destroys it at the end of its turn, which fixes the order; a
  // vector does not promise one for its own elements.
  for (auto& capture : captures) {
    auto dropped = std::move(capture);
  }
  // Joined last, since the mixer only runs out of input once the captures have ended. A second
  // call finds no captures and no joinable thread and does nothing.
  if (mixer_.joinable()) mixer_.join();
}

}  // namespace pmx::recording
