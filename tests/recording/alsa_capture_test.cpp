// Capture through real ALSA with a test $HOME/.asoundrc: the file plugin for
// exact content, the paced test microphone for timing, formats and failures.
#include "recording/alsa_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "recording/capture.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "transcribe_core/audio/stream_resampler.hpp"

namespace pmx::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own HOME, so that the .asoundrc written there configures ALSA for that test
// alone. Every change to HOME or to the file is followed by a reload; without it, a test could run
// on the configuration of the one before.
class AlsaCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    AlsaBackend::reload_configuration();
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    // Reloaded after HOME is put back, so that devices defined by this test do not stay known to
    // later ones.
    AlsaBackend::reload_configuration();
  }

  void write_asoundrc(const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reload reads it. Opening truncates, so a second call in one test replaces
    // the earlier devices, and the paced plugin type has to be declared again each time.
    std::ofstream(home_ / ".asoundrc") << fmt::format("pcm_type.paced {{ lib \"{}\" }}\n", PMX_PACED_PCM_LIB)
                                       << body;
    AlsaBackend::reload_configuration();
  }

  // Returns the definition of one paced device that plays a raw file as its microphone input. The
  // format, rate and channels must describe the bytes in that file. Further plugin settings, such
  // as "fail_after 24000", go in through extra, and the hint is what makes ALSA list the device by
  // name.
  static std::string paced(std::string_view name, const fs::path& file, std::string_view format, int rate,
                           int channels, std::string_view extra = "") {
    return fmt::format(
        "pcm.{} {{ type paced file \"{}\" format \"{}\" rate {} channels {} {} "
        "hint {{ show on description \"test microphone\" }} }}\n",
        name, file.string(), format, rate, channels, extra);
  }

  // Runs a shell command with its stderr hidden and hands back the path it was expected to write.
  // A failing command is a non-fatal test failure, so the path is returned even then and the
  // caller carries on.
  fs::path run(const std::string& command, const fs::path& out) {
    EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
    return out;
  }

  // A 1 kHz tone, signed 16-bit stereo at 48 kHz, amplitude 0.5.
  fs::path tone_s16_stereo(double seconds) {
    return run(fmt::format("sox -n -r 48000 -c 2 -b 16 -e signed-integer -t raw {} synth {} sine 1000 vol 0.5",
                           (home_ / "tone.raw").string(), seconds),
               home_ / "tone.raw");
  }

  // Members outlive TearDown, so the directory still exists until HOME has been pointed elsewhere.
  pmx::test::ScratchDir home_{"alsa"};
  std::string old_home_;
};

struct Collected {
  std::vector<float> samples;
  std::optional<RecordingError> error;
  bool ended = false;
};

// Reads until there are enough samples, the channel closes or the deadline passes. Only closure
// sets ended, so a test tells a finished stream from a timeout by that flag. Passing SIZE_MAX as
// enough means reading to the end of the stream.
Collected collect(AudioReceiver& rx, std::size_t enough, std::chrono::seconds deadline = 60s) {
  Collected got;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto message = rx.recv_for(100ms);
    if (!message) {
      // An empty receive means either 100 ms without a message or a closed channel; only the
      // second ends the loop.
      if (rx.is_closed()) {
        got.ended = true;
        return got;
      }
      continue;
    }
    // Reading goes on after an error, since the tests also check that the channel closes behind
    // it.
    if (auto* error = std::get_if<RecordingError>(&*message)) {
      got.error = *error;
      continue;
    }
    const auto& block = std::get<AudioBlock>(*message);
    got.samples.insert(got.samples.end(), block.begin(), block.end());
    if (got.samples.size() >= enough) return got;
  }
  return got;
}

TEST_F(AlsaCapture, SpeechThroughTheFilePluginArrivesBitIdentical) {
  // The rule picks f32, mono, 48 kHz from the permissive null device.
  run(fmt::format("espeak-ng -v en -w {} \"the quick brown fox jumps over the lazy dog\"", (home_ / "s.wav").string()),
      home_ / "s.wav");
  const auto raw = run(fmt::format("sox {} -r 48000 -c 1 -e floating-point -b 32 -t raw {}",
                                   (home_ / "s.wav").string(), (home_ / "s.raw").string()),
                       home_ / "s.raw");
  write_asoundrc(fmt::format(
      "pcm.injected {{ type file slave.pcm \"null\" file \"/dev/null\" infile \"{}\" format \"raw\" "
      "hint {{ show on description \"Injected test microphone\" }} }}\npcm.!default \"injected\"\n",
      raw.string()));

  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Converts the byte count to whole floats: sox wrote 32-bit samples, four bytes each.
  std::vector<float> infile(bytes.size() / 4);
  std::memcpy(infile.data(), bytes.data(), infile.size() * 4);
  auto reference = transcribe_core::StreamResampler::create(48000, 16000, 1, 0);
  ASSERT_TRUE(reference.has_value());
  ASSERT_TRUE(reference->push(infile).has_value());
  // finish() is left out on purpose: it would add a tail computed as if the audio stopped here,
  // while the captured stream runs on past the infile and its converter sees further input.
  const auto expected = reference->take_output();  // what the infile alone decides
  // More than one second of audio at 16 kHz, so that the comparison below cannot pass on an empty
  // or tiny reference.
  ASSERT_GT(expected.size(), 16000u);

  test::LogCapture logs;
  // The file plugin is not paced: capture holds it to the clock, and here
  // waits long enough for the whole infile before calling it too fast.
  CaptureConfig patient;
  patient.too_fast_after = 60s;
  auto started = AudioCapture::start(RecordingSource::microphone(), std::make_shared<AlsaBackend>(), patient);
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  EXPECT_TRUE(logs.contains("[recording][capture] started sample_rate=48000 channels=1 format=f32"));
  auto got = collect(started->second, expected.size());
  // Blocks are appended whole, so more samples than asked for may arrive. The length is asserted
  // first because std::equal reads expected.size() samples from the captured side.
  ASSERT_GE(got.samples.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.samples.begin()));
}

TEST_F(AlsaCapture, PacedToneComesOutAt16kMono) {
  const auto tone = tone_s16_stereo(4);
  write_asoundrc(paced("mic", tone, "S16_LE", 48000, 2) + "pcm.!default \"mic\"\n");
  test::LogCapture logs;
  // Taken before the start, so the time spent opening the device counts towards the elapsed time.
  const auto began = std::chrono::steady_clock::now();
  auto started = AudioCapture::start(RecordingSource::microphone(), std::make_shared<AlsaBackend>());
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  EXPECT_TRUE(logs.contains("started sample_rate=48000 channels=2 format=i16"));
  // 32000 samples at 16 kHz are two seconds, half of the four-second tone.
  auto got = collect(started->second, 32000);
  ASSERT_GE(got.samples.size(), 32000u);
  // Paced: two seconds of audio take about two seconds (never much less).
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1800ms);

  // Skip the converter's lead-in; measure 1.5 s.
  std::span<const float> middle(got.samples.data() + 4000, 24000);
  // The span covers samples 4000 to 28000, inside the 32000 asserted above.
  double sum = 0;
  int crossings = 0;
  for (std::size_t i = 0; i < middle.size(); ++i) {
    sum += double(middle[i]) * middle[i];
    // Counts sign changes between neighbours; the first sample has no neighbour to compare with.
    if (i > 0 && (middle[i - 1] < 0) != (middle[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(sum / middle.size());
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. Within one percent of that,
  // the mix to mono and the resampling have kept the level.
  EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.01 * 0.5 / std::sqrt(2.0));
  // A sine crosses zero twice per cycle: 1000 Hz over 1.5 s gives 3000 crossings, and 3000 / 1.5 /
  // 2 is 1000. The tolerance of 5 Hz equals 15 crossings.
  EXPECT_NEAR(crossings / 1.5 / 2, 1000.0, 5.0);
}

TEST_F(AlsaCapture, DefaultDeviceLostMidStreamIsReopened) {
  const auto tone = tone_s16_stereo(4);
  // 24000 frames at 48 kHz are half a second, which becomes 8000 samples at 16 kHz. Asking for
  // 4000 more below can only succeed with audio from after the loss.
  write_asoundrc(paced("mic", tone, "S16_LE", 48000, 2, "fail_after 24000") + "pcm.!default \"mic\"\n");
  test::LogCapture logs;
  // The configuration allows ten reopen attempts and waits 20 ms before each, which keeps the test
  // short.
  auto started = AudioCapture::start(RecordingSource::microphone(), std::make_shared<AlsaBackend>(),
                                     CaptureConfig{10, 20ms});
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  // Half a second before the loss, then audio from the reopened device.
  auto got = collect(started->second, 8000 + 4000);
  EXPECT_GE(got.samples.size(), 12000u);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(logs.contains("[recording][capture] stream_failed action=reopen detail=No such device"));
  EXPECT_TRUE(logs.contains("[recording][capture] reopened attempt=1"));
}

TEST_F(AlsaCapture, NamedDeviceLostEndsTheStream) {
  const auto tone = tone_s16_stereo(4);
  // The default device is not redefined here: the microphone is opened by name, and a named device
  // must not be reopened or swapped for another one.
  write_asoundrc(paced("usbmic", tone, "S16_LE", 48000, 2, "fail_after 24000"));
  test::LogCapture logs;
  auto started = AudioCapture::start(RecordingSource::microphone("usbmic"), std::make_shared<AlsaBackend>(),
                                     CaptureConfig{10, 20ms});
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  // SIZE_MAX is never reached, so the read goes on through the error to the closing of the
  // channel.
  auto got = collect(started->second, SIZE_MAX);
  EXPECT_TRUE(got.ended);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(AppError(*got.error).wire_text(), R"({"code":"415003","message":"麦克风已断开，录音已停止"})");
  // Frames the device held unread when it vanished are lost with it.
  EXPECT_GT(got.samples.size(), 0u);
  EXPECT_FALSE(logs.contains("reopened"));
}

TEST_F(AlsaCapture, OpenFailuresAnswerAtOnce) {
  const auto tone = tone_s16_stereo(1);
  struct Case {
    const char* name;
    std::string asoundrc;
    std::string wire;
    std::string log;
  };
  // Each case pairs a configuration with the message the user gets and a piece of the log. The
  // first two share one message, and only the log tells an unsupported format from error 16, which
  // is EBUSY on Linux. The last case defines no default device and so expects a machine without a
  // sound card.
  const std::vector<Case> cases = {
      {"u8 only", paced("mic", tone, "U8", 48000, 1) + "pcm.!default \"mic\"\n",
       R"({"code":"415002","message":"无法打开麦克风，请检查麦克风权限"})", "unsupported sample format u8"},
      {"busy", paced("mic", tone, "S16_LE", 48000, 1, "open_error 16") + "pcm.!default \"mic\"\n",
       R"({"code":"415002","message":"无法打开麦克风，请检查麦克风权限"})", "open_failed detail=Device or resource busy"},
      {"no sound card", "", R"({"code":"415001","message":"没有可用的麦克风"})", ""},
  };
  for (const auto& c : cases) {
    write_asoundrc(c.asoundrc);
    test::LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    // These failures come back from start itself, not as a message on a receiver.
    auto started = AudioCapture::start(RecordingSource::microphone(), std::make_shared<AlsaBackend>());
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << c.name;
    EXPECT_EQ(AppError(started.error()).wire_text(), c.wire) << c.name;
    // An empty log entry means the case makes no claim about logging.
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
  }
}

TEST_F(AlsaCapture, ListsHintedInputsInAlsasOrder) {
  const auto tone = tone_s16_stereo(1);
  // Defined in an order that is neither ascending nor descending, so a list sorted either way
  // would fail the comparison.
  write_asoundrc(paced("zeta", tone, "S16_LE", 48000, 1) + paced("alpha", tone, "S16_LE", 48000, 1) +
                 paced("mid", tone, "S16_LE", 48000, 1));
  const auto names = AlsaBackend().input_device_names();
  // The machine's own configuration may offer further devices, so only the three defined here are
  // compared.
  std::vector<std::string> ours;
  for (const auto& n : names)
    if (n == "zeta" || n == "alpha" || n == "mid") ours.push_back(n);
  EXPECT_EQ(ours, (std::vector<std::string>{"zeta", "alpha", "mid"})) << fmt::format("{}", fmt::join(names, ","));
  // ALSA hints at "null" as an input; it is no microphone and is not offered.
  EXPECT_EQ(std::ranges::find(names, "null"), names.end()) << fmt::format("{}", fmt::join(names, ","));
}

// A name with arguments, such as "samplerate:CARD=0", is still recognised by the part before the
// colon, while "nullmic" must pass: a matching beginning alone is not enough.
TEST(PseudoDevices, AreNotOffered) {
  for (const std::string_view name : {"null", "lavrate", "samplerate:CARD=0", "speexrate", "upmix", "vdownmix"})
    EXPECT_TRUE(is_pseudo_device(name)) << name;
  for (const std::string_view name : {"default", "pulse", "sysdefault:CARD=PCH", "hw:CARD=PCH,DEV=0", "nullmic", "injected"})
    EXPECT_FALSE(is_pseudo_device(name)) << name;
}

TEST_F(AlsaCapture, ADeviceFasterThanRealTimeIsPacedAndStopped) {
  // ALSA's file plugin never blocks: read as fast as it answers, it would
  // record an hour in seconds. Capture holds it to the clock, then ends with
  // a clear error, after the audio it delivered.
  const auto tone = tone_s16_stereo(30);
  write_asoundrc(fmt::format(
      "pcm.injected {{ type file slave.pcm \"null\" file \"/dev/null\" infile \"{}\" format \"raw\" }}\n"
      "pcm.!default \"injected\"\n",
      tone.string()));
  test::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  // Uses the default configuration, unlike the bit-exact test above, whose patience of 60 s would
  // put off the error this test waits for.
  auto started = AudioCapture::start(RecordingSource::microphone(), std::make_shared<AlsaBackend>());
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  auto got = collect(started->second, SIZE_MAX);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(got.ended);
  ASSERT_TRUE(got.error);
  // The error arrives as a message after a successful start, and closure follows it.
  EXPECT_EQ(got.error->code(), "415015");
  EXPECT_TRUE(logs.contains("[recording][capture] source_too_fast detail="));
  EXPECT_GT(got.samples.size(), 0u);
  // No more audio than the wall clock allowed, plus the slack and the waits.
  EXPECT_LE(static_cast<double>(got.samples.size()) / 16000.0, elapsed.count() + 1.5);
}

}  // namespace
}  // namespace pmx::recording
