/*
 * Lists ALSA's capture devices and turns one of them into a running input stream. Opening goes
 * from a non-blocking handle through format negotiation and buffer settings to a started device,
 * and from there the stream object owns the handle. Its read loop alternates between taking
 * whatever frames are ready and polling the device together with the stop signal, so a stop also
 * wakes a reader whose device is silent. Overruns and suspends are repaired inside that loop, and
 * other errors come back as a failed read carrying ALSA's error text. The hardware parameters must
 * be settled before the software ones, because the wake-up threshold is the period the device
 * finally granted.
 */
#include "recording/alsa_backend.hpp"

#include <algorithm>

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"

namespace pmx::recording {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::recording::alsa";
constexpr unsigned kPeriodMicros = 20000;   // about 20 ms a read
constexpr unsigned kBufferMicros = 500000;  // room for a late reader before an overrun

// ALSA calls this with printf-style arguments. vsnprintf cuts the text at 511 characters plus the
// terminator, so a long message is shortened and cannot overrun the array.
void alsa_log(const char* file, int line, const char* function, int err, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // ALSA explains every failed lookup (a missing card, say) at length: worth
  // keeping for a report, not worth a warning.
  log::info(kTarget, "[recording][alsa] message={} err={} source={}:{} function={}", text, err, file ? file : "?",
            line, function ? function : "?");
}

std::string alsa_text(int err) { return snd_strerror(err); }

// Both 24-bit layouts, four bytes a sample and packed three, share one name. Big-endian formats
// fall through to the default and keep ALSA's own name, such as S16_BE, so they are not mistaken
// for the little-endian i16.
std::string short_name(snd_pcm_format_t format) {
  switch (format) {
    case SND_PCM_FORMAT_S8: return "i8";
    case SND_PCM_FORMAT_U8: return "u8";
    case SND_PCM_FORMAT_S16_LE: return "i16";
    case SND_PCM_FORMAT_U16_LE: return "u16";
    case SND_PCM_FORMAT_S24_LE:
    case SND_PCM_FORMAT_S24_3LE: return "i24";
    case SND_PCM_FORMAT_U24_LE:
    case SND_PCM_FORMAT_U24_3LE: return "u24";
    case SND_PCM_FORMAT_S32_LE: return "i32";
    case SND_PCM_FORMAT_U32_LE: return "u32";
    case SND_PCM_FORMAT_FLOAT_LE: return "f32";
    case SND_PCM_FORMAT_FLOAT64_LE: return "f64";
    default: {
      const char* name = snd_pcm_format_name(format);
      return name ? name : "unknown";
    }
  }
}

// Has to agree with short_name: each format chosen here must be the one whose short name was
// offered, or negotiate would set something the device was never tested for.
snd_pcm_format_t alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16_LE;
  }
  // Reached only by a value outside the four enumerators; it gives every path a return.
  return SND_PCM_FORMAT_FLOAT_LE;
}

// unique_ptr skips its deleter for a null pointer, so the close only runs on a handle that was
// really opened.
struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

// Owns a started, non-blocking PCM. The one buffer is reused by read and read_available, and both
// copy out of it before returning, so a result stays valid after the next read.
class AlsaInputStream final : public InputStream {
 public:
  AlsaInputStream(Pcm pcm, StreamConfig config, snd_pcm_uframes_t period)
      : pcm_(std::move(pcm)), config_(config), period_(period) {
    frame_bytes_ = sample_bytes(config.format) * config.channels;
    // Room for one period of interleaved frames. At 48000 Hz a 20 ms period is 960 frames, which
    // for one channel of four-byte samples makes 3840 bytes.
    buffer_.resize(period_ * frame_bytes_);
    const int count = snd_pcm_poll_descriptors_count(pcm_.get());
    // Slot 0 is kept for the stop signal, hence the extra entry. A negative count is an ALSA error
    // code and is treated as no device descriptors.
    fds_.resize(static_cast<std::size_t>(std::max(count, 0)) + 1);
    if (count > 0) snd_pcm_poll_descriptors(pcm_.get(), fds_.data() + 1, static_cast<unsigned>(count));
  }

  StreamConfig config() const override { return config_; }

  ReadResult read(const StopSignal& stop) override {
    for (;;) {
      // Checked before every read, since a device that always has data ready would never reach the
      // poll that also watches the signal.
      if (stop.raised()) return {ReadResult::Kind::Stopped, {}, {}};
      // Returns frames, not bytes, and may give fewer than a full period; a negative value is an
      // error code.
      const auto n = snd_pcm_readi(pcm_.get(), buffer_.data(), period_);
      if (n > 0) {
        const auto bytes = static_cast<std::size_t>(n) * frame_bytes_;
        return {ReadResult::Kind::Audio, {buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(bytes)}, {}};
      }
      // Nothing to take yet. An empty result from wait means only that it is worth reading again,
      // not that data has arrived.
      if (n == -EAGAIN || n == 0) {
        if (auto failed = wait(stop)) return *failed;
        continue;
      }
      // A repaired stream goes round the loop again and the caller never sees the interruption;
      // anything recover refuses ends the stream.
      if (!recover(static_cast<int>(n))) return {ReadResult::Kind::Failed, {}, alsa_text(static_cast<int>(n))};
    }
  }

  // What the device holds at this moment, no more: a source that never runs
  // dry (a file, say) must not keep a stopping capture reading.
  std::vector<std::byte> read_available() override {
    std::vector<std::byte> out;
    // The amount is fixed once, before the loop. With 2000 frames waiting and a period of 960 the
    // reads are 960, 960 and 80, and frames arriving meanwhile are left alone. An error or an
    // empty device gives an empty result.
    const auto avail = snd_pcm_avail(pcm_.get());
    if (avail <= 0) return out;
    auto left = static_cast<snd_pcm_uframes_t>(avail);
    while (left > 0) {
      const auto n = snd_pcm_readi(pcm_.get(), buffer_.data(), std::min(left, period_));
      // An error here ends the drain quietly and keeps what was already gathered.
      if (n <= 0) break;
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n) * frame_bytes_);
      left -= static_cast<snd_pcm_uframes_t>(n);
    }
    return out;
  }

 private:
  // Polls the device beside the stop signal. A result only when the device
  // is gone without a read error to say so.
  std::optional<ReadResult> wait(const StopSignal& stop) {
    // Filled in on every call because the signal is an argument and not a member.
    fds_[0] = pollfd{stop.fd(), POLLIN, 0};
    for (auto& fd : fds_) fd.revents = 0;
    // No timeout: only the device, the stop signal or an interrupting system signal ends the wait.
    const int n = ::poll(fds_.data(), fds_.size(), -1);
    if (n < 0) return std::nullopt;  // EINTR: look again
    // The stop signal is looked at first, so it wins when both are ready.
    if (fds_[0].revents) return ReadResult{ReadResult::Kind::Stopped, {}, {}};
    unsigned short revents = 0;
    // The raw events on ALSA's descriptors need not mean what they say, since a plugin may use
    // them in its own way; this call translates them into the PCM's real state of readiness.
    snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data() + 1, static_cast<unsigned>(fds_.size() - 1), &revents);
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      switch (snd_pcm_state(pcm_.get())) {
        case SND_PCM_STATE_DISCONNECTED: return ReadResult{ReadResult::Kind::Failed, {}, alsa_text(-ENODEV)};
        // The outcome is not looked at here, because the caller goes back to reading in either
        // case.
        case SND_PCM_STATE_XRUN: recover(-EPIPE); break;
        case SND_PCM_STATE_SUSPENDED: recover(-ESTRPIPE); break;
        default: break;  // the next read reports it
      }
    }
    return std::nullopt;
  }

  // An overrun or a suspend is not a failure: start again and go on.
  bool recover(int err) {
    if (err == -EPIPE) {
      log::warn(kTarget, "[recording][capture] overrun action=prepare");
      // Prepare clears the overrun but leaves the stream stopped, so it has to be started as well.
      // The frames lost in the overrun are not made up for.
      return snd_pcm_prepare(pcm_.get()) == 0 && snd_pcm_start(pcm_.get()) == 0;
    }
    if (err == -ESTRPIPE) {
      // -EAGAIN means the hardware is still suspended. Polling no descriptors is simply a 10 ms
      // sleep between tries.
      int r;
      while ((r = snd_pcm_resume(pcm_.get())) == -EAGAIN) ::poll(nullptr, 0, 10);
      // Some drivers cannot resume; a full prepare takes its place.
      if (r < 0 && snd_pcm_prepare(pcm_.get()) < 0) return false;
      // After a successful resume the stream may already be running, and a start is then refused
      // although nothing is wrong, so the state decides.
      return snd_pcm_start(pcm_.get()) == 0 || snd_pcm_state(pcm_.get()) == SND_PCM_STATE_RUNNING;
    }
    return false;
  }

  Pcm pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  std::size_t frame_bytes_ = 0;
  std::vector<std::byte> buffer_;
  std::vector<pollfd> fds_;  // [0] the stop signal, then the device's
};

// The configuration rule: the first of f32, i16, i32, u16 the device offers;
// one channel if allowed, else the fewest; 48000 Hz if allowed, else 44100,
// else the nearest.
std::expected<StreamConfig, RecordingError> negotiate(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  auto unavailable = [](std::string_view what, int err) {
    return std::unexpected(RecordingError::microphone_unavailable(fmt::format("{}: {}", what, alsa_text(err))));
  };
  // Starts from everything the device can do. Each setting below narrows that space, so the order
  // is also the priority: channels are tested against the chosen format, and the rate against
  // both.
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return unavailable("no configuration", err);
  // The stream reads with snd_pcm_readi and counts in whole frames, which needs interleaved
  // samples.
  err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (err < 0) return unavailable("interleaved access", err);

  std::vector<std::string> offered;
  for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
    const auto format = static_cast<snd_pcm_format_t>(f);
    if (snd_pcm_hw_params_test_format(pcm, hw, format) == 0) offered.push_back(short_name(format));
  }
  auto format = pick_format(offered);
  if (!format) return std::unexpected(std::move(format.error()));
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, alsa_format(*format))) < 0) return unavailable("format", err);

  unsigned channels = 1;
  // A device offering two to eight channels fails this test and gets two, the minimum that is left
  // once the format is set.
  if (snd_pcm_hw_params_test_channels(pcm, hw, 1) != 0) {
    if ((err = snd_pcm_hw_params_get_channels_min(hw, &channels)) < 0) return unavailable("channels", err);
  }
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return unavailable("channels", err);

  unsigned rate = 48000;
  // The zero direction asks for exactly this rate, not one slightly above or below.
  if (snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0) == 0) {
    err = snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0);
  } else if (snd_pcm_hw_params_test_rate(pcm, hw, 44100, 0) == 0) {
    rate = 44100;
    err = snd_pcm_hw_params_set_rate(pcm, hw, 44100, 0);
  } else {
    // Writes the rate actually chosen back into the variable: a device that only runs at 96000 Hz
    // returns 96000, and the resampler is later built from that number.
    err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  }
  if (err < 0) return unavailable("rate", err);
  return StreamConfig{rate, channels, *format};
}

}  // namespace

// The handler is global to the ALSA library, so one installation serves every backend object.
AlsaBackend::AlsaBackend() {
  static std::once_flag installed;
  std::call_once(installed, [] { snd_lib_error_set_handler(&alsa_log); });
}

void AlsaBackend::reload_configuration() { snd_config_update_free_global(); }

bool is_pseudo_device(std::string_view name) {
  // ALSA's stock configuration hints at plugins that are no microphone: the
  // null sink that reads silence (or noise) at disk speed, and rate or
  // channel converters that need a slave of their own.
  static constexpr std::string_view kPseudo[] = {"null", "lavrate", "samplerate", "speexrate", "upmix", "vdownmix"};
  // Without a colon find returns npos and substr keeps the whole name. "upmix:CARD=0" is compared
  // as "upmix", while "nullx" stays a normal device because the match is exact.
  const auto base = name.substr(0, name.find(':'));
  return std::ranges::find(kPseudo, base) != std::end(kPseudo);
}

std::vector<std::string> AlsaBackend::input_device_names() {
  std::vector<std::string> names;
  void** hints = nullptr;
  // Card -1 asks for hints from all cards. A failed lookup looks the same as having no devices.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return names;
  for (void** hint = hints; *hint; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* ioid = snd_device_name_get_hint(*hint, "IOID");
    // A missing IOID means the device works in both directions, so it counts as an input.
    if (name && (!ioid || std::string_view(ioid) == "Input") && !is_pseudo_device(name)) names.emplace_back(name);
    // The hint strings are allocated for the caller, and free accepts the null of an absent one.
    std::free(name);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return names;
}

std::expected<std::unique_ptr<InputStream>, RecordingError> AlsaBackend::open(const std::string& name) {
  snd_pcm_t* raw = nullptr;
  // Non-blocking: a device held by someone else fails now instead of waiting
  // for ever while a recording start holds its lock.
  int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  // An unknown device name is told apart from a device that exists but cannot be opened.
  if (err == -ENOENT) return std::unexpected(RecordingError(RecordingError::Kind::NoMicrophone));
  if (err < 0) return std::unexpected(RecordingError::microphone_unavailable(alsa_text(err)));
  // From here on every early return closes the device.
  Pcm pcm(raw);

  snd_pcm_hw_params_t* hw_raw = nullptr;
  snd_pcm_hw_params_malloc(&hw_raw);
  std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(hw_raw);
  auto config = negotiate(pcm.get(), hw.get());
  if (!config) return std::unexpected(std::move(config.error()));

  auto fail = [](std::string_view what, int code) {
    return std::unexpected(RecordingError::microphone_unavailable(fmt::format("{}: {}", what, alsa_text(code))));
  };
  // Both values are requests: the calls below overwrite them with what the device can do, and
  // errors only matter when the whole set is applied.
  unsigned period_us = kPeriodMicros;
  unsigned buffer_us = kBufferMicros;
  snd_pcm_hw_params_set_buffer_time_near(pcm.get(), hw.get(), &buffer_us, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm.get(), hw.get(), &period_us, nullptr);
  if ((err = snd_pcm_hw_params(pcm.get(), hw.get())) < 0) return fail("hardware parameters", err);
  snd_pcm_uframes_t period = 0;
  // Asked for only after the parameters are installed, when the period is final.
  snd_pcm_hw_params_get_period_size(hw.get(), &period, nullptr);
  // A fiftieth of a second, for example 960 frames at 48000 Hz; a zero period would leave the
  // stream with an empty read buffer.
  if (period == 0) period = config->rate / 50;

  snd_pcm_sw_params_t* sw_raw = nullptr;
  snd_pcm_sw_params_malloc(&sw_raw);
  std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(sw_raw);
  snd_pcm_sw_params_current(pcm.get(), sw.get());
  // Poll reports the device ready once a full period is waiting, which avoids waking for a handful
  // of frames.
  snd_pcm_sw_params_set_avail_min(pcm.get(), sw.get(), period);
  if ((err = snd_pcm_sw_params(pcm.get(), sw.get())) < 0) return fail("software parameters", err);

  if ((err = snd_pcm_prepare(pcm.get())) < 0) return fail("prepare", err);
  // Started before it is handed over, so the reader can poll at once.
  if ((err = snd_pcm_start(pcm.get())) < 0) return fail("start", err);
  return std::make_unique<AlsaInputStream>(std::move(pcm), *config, period);
}

}  // namespace pmx::recording
