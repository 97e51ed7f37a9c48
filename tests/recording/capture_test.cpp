// Capture against the scripted sound system: conversion, teardown, and the
// reopen rules for a lost device.
#include "recording/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "recording/sample_format.hpp"
#include "support/log_capture.hpp"
#include "support/recording/fake_capture_backend.hpp"
#include "transcribe_core/audio/stream_resampler.hpp"

namespace pmx::recording {
namespace {

using test::FakeCaptureBackend;
using test::FakeDevice;
using test::FakeStep;
using namespace std::chrono_literals;

// Everything one receiver delivered, with the block borders kept, because some tests check the
// number of blocks and not just the samples. joined() gives the plain sample sequence for exact
// comparisons.
struct Collected {
  std::vector<AudioBlock> blocks;
  std::optional<RecordingError> error;
  bool ended = false;
  std::size_t samples() const {
    std::size_t n = 0;
    for (const auto& b : blocks) n += b.size();
    return n;
  }
  std::vector<float> joined() const {
    std::vector<float> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

// Reads until the stream ends or `done` says enough; generous deadline.
Collected collect(AudioReceiver& rx, const std::function<bool(const Collected&)>& done = {},
                  std::chrono::seconds deadline = 60s) {
  // Returns early with ended still false when done is satisfied; the receiver can then be passed
  // in again to read the rest. Running into the deadline is a test failure here, not just a short
  // result.
  Collected got;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto message = rx.recv_for(100ms);
    if (!message) {
      if (rx.is_closed()) {
        got.ended = true;
        return got;
      }
      continue;
    }
    // An error must be the last message before the channel closes. The check comes before the
    // message is stored, so it catches a second error as well as late audio.
    if (got.error) ADD_FAILURE() << "a message after the error";
    if (auto* error = std::get_if<RecordingError>(&*message)) {
      got.error = *error;
    } else {
      got.blocks.push_back(std::get<AudioBlock>(std::move(*message)));
    }
    // Asked after each message, errors included; an empty function means reading to the end.
    if (done && done(got)) return got;
  }
  ADD_FAILURE() << "stream did not end in time";
  return got;
}

// Interleaved test audio whose channels differ in level, sign and frequency, so that dropping or
// doubling one of them changes the mix. Both peaks stay inside the 16-bit range.
std::vector<std::int16_t> stereo_i16(std::size_t frames) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(static_cast<std::int16_t>(std::lround(12000 * std::sin(0.05 * i))));
    out.push_back(static_cast<std::int16_t>(std::lround(-7000 * std::cos(0.031 * i))));
  }
  return out;
}

std::vector<float> mono_f32(std::size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(0.01 * i));
  return out;
}

// Computes what capture should produce for the given bytes, using one mix-down and one resampler
// push for the whole input. Capture works on the same audio in pieces, so equality with this
// result shows that the piece borders leave no trace.
std::vector<float> reference_16k(std::span<const std::byte> bytes, SampleFormat format, unsigned channels,
                                 unsigned rate) {
  std::vector<float> mono;
  mix_down(bytes, format, channels, mono);
  auto resampler = transcribe_core::StreamResampler::create(rate, 16000, 1, 0);
  EXPECT_TRUE(resampler.has_value());
  EXPECT_TRUE(resampler->push(mono).has_value());
  auto out = resampler->take_output();
  // finish() consumes the resampler and returns the samples it was still holding back. Without
  // them the reference would be shorter than a stream that was stopped properly.
  auto tail = std::move(*resampler).finish();
  out.insert(out.end(), tail->begin(), tail->end());
  return out;
}

TEST(MixDown, ConvertsEachFormatAndAveragesChannels) {
  // Copies the values as they lie in memory, so the cases use the byte order of the machine.
  auto bytes_of = [](auto values) {
    std::vector<std::byte> b(values.size() * sizeof(values[0]));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    SampleFormat format;
    unsigned channels;
    std::vector<float> expected;
  };
  // Signed values are divided by half their range: 16384 / 32768 is 0.5 and -32768 becomes -1, so
  // the first stereo frame averages to -0.25. Unsigned 16-bit values are centred first, which puts
  // 32768 at 0. The i32 value 1073741824 is 2^30, half of 2^31, hence 0.5. An incomplete last
  // frame is dropped.
  const std::vector<Case> cases = {
      {"i16 stereo", bytes_of(std::vector<std::int16_t>{16384, -32768, 32767, 0}), SampleFormat::I16, 2,
       {(0.5f + -1.0f) / 2, (32767 / 32768.0f + 0.0f) / 2}},
      {"i16 odd count drops the last sample", bytes_of(std::vector<std::int16_t>{16384, 16384, 100}),
       SampleFormat::I16, 2, {0.5f}},
      {"u16", bytes_of(std::vector<std::uint16_t>{0, 32768, 65535}), SampleFormat::U16, 1,
       {-1.0f, 0.0f, 32767 / 32768.0f}},
      {"i32", bytes_of(std::vector<std::int32_t>{INT32_MIN, 1073741824}), SampleFormat::I32, 1, {-1.0f, 0.5f}},
      {"f32 three channels", bytes_of(std::vector<float>{0.3f, 0.6f, 0.9f}), SampleFormat::F32, 3,
       {(0.3f + 0.6f + 0.9f) / 3}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    mix_down(c.bytes, c.format, c.channels, out);
    // Compares floats exactly, so the expected values are written as the same sums and divisions
    // instead of rounded decimals.
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(Capture, StereoI16At48kBecomesMono16kExactly) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  const auto first = stereo_i16(4801);  // odd frame counts cross chunk borders
  const auto second = stereo_i16(9600);
  // Braces give the offered formats, the rate, the channel count and the scripted steps, in that
  // order.
  FakeDevice device{{"i16"}, 48000, 2, {}};
  device.steps.push_back(FakeStep::audio<std::int16_t>(first));
  device.steps.push_back(FakeStep::audio<std::int16_t>(second));
  backend->script("default", device);

  auto started = AudioCapture::start(RecordingSource::microphone(), backend);
  ASSERT_TRUE(started.has_value());
  auto& [capture, rx] = *started;
  // 14401 frames at 48 kHz give ceil(14401 / 3) = 4801 samples in all.
  auto got = collect(rx, [](const Collected& c) { return c.samples() >= 4000; });
  { auto stopped = std::move(capture); }
  // Moving the capture into a scoped local destroyed it at the closing brace, which stops the
  // recording. The receiver lives on and still yields what was queued, plus the tail. That is why
  // the first read asks for 4000 samples and not for the full 4801.
  auto rest = collect(rx);
  EXPECT_TRUE(rest.ended);
  EXPECT_FALSE(rest.error);
  got.blocks.insert(got.blocks.end(), rest.blocks.begin(), rest.blocks.end());

  // Two bytes per sample; the vectors hold both channels, so their size already counts every
  // sample and not frames.
  std::vector<std::byte> all((first.size() + second.size()) * 2);
  std::memcpy(all.data(), first.data(), first.size() * 2);
  std::memcpy(all.data() + first.size() * 2, second.data(), second.size() * 2);
  // Covers both reads joined together, so a sample lost or repeated around the stop would show.
  EXPECT_EQ(got.joined(), reference_16k(all, SampleFormat::I16, 2, 48000));
  EXPECT_EQ(got.samples(), 4801u);
}

TEST(Capture, OpenFailuresReachTheCaller) {
  {
    auto backend = std::make_shared<FakeCaptureBackend>();
    // The device offers nothing but u8, which capture does not accept, so the start fails although
    // a device is present.
    backend->script("default", FakeDevice{{"u8"}, 48000, 1, {}});
    test::LogCapture logs;
    auto started = AudioCapture::start(RecordingSource::microphone(), backend);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(AppError(started.error()).wire_text(),
              R"({"code":"415002","message":"无法打开麦克风，请检查麦克风权限"})");
    EXPECT_TRUE(logs.contains("[recording][capture] open_failed detail=unsupported sample format u8"));
  }
  {
    auto backend = std::make_shared<FakeCaptureBackend>();
    // Scripting an error in place of a device makes the open itself fail, and its code must reach
    // the caller unchanged.
    backend->script("default", RecordingError(RecordingError::Kind::NoMicrophone));
    auto started = AudioCapture::start(RecordingSource::microphone(), backend);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code(), "415001");
  }
}

TEST(Capture, MissingNamedDeviceUsesTheDefault) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  // "gone" is absent from this list. Capture has to find that out from the list and go straight to
  // the default, so the open count for "gone" stays at 0.
  backend->list({"default", "other"});
  backend->script("default", FakeDevice{});
  test::LogCapture logs;
  auto started = AudioCapture::start(RecordingSource::microphone("gone"), backend);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(logs.contains("[recording][capture] device_missing action=use_default"));
  EXPECT_EQ(backend->opens("default"), 1);
  EXPECT_EQ(backend->opens("gone"), 0);
}

// The default microphone lost after audio: tail first, then reopen.
TEST(Capture, DefaultDeviceReopensAfterAudio) {
  const auto before = mono_f32(4800);
  const auto after = mono_f32(9600, 0.25f);
  auto backend = std::make_shared<FakeCaptureBackend>();
  FakeDevice lost{{"f32"}, 48000, 1, {FakeStep::audio<float>(before), FakeStep::fail("No such device")}};
  // Scripted entries are used up in order, one for each open: the first device, two failures, then
  // a working device. The third reopen therefore succeeds, which is the attempt number expected in
  // the log.
  backend->script("default", lost);
  backend->script("default", RecordingError::microphone_unavailable("still gone"));
  backend->script("default", RecordingError::microphone_unavailable("still gone"));
  backend->script("default", FakeDevice{{"f32"}, 48000, 1, {FakeStep::audio<float>(after)}});

  test::LogCapture logs;
  auto started = AudioCapture::start(RecordingSource::microphone(), backend, CaptureConfig{10, 5ms});
  ASSERT_TRUE(started.has_value());
  auto& [capture, rx] = *started;
  // The whole first stretch (its tail included) arrives before the second.
  auto got = collect(rx, [](const Collected& c) { return c.samples() >= 1600 + 2000; });
  // The first 4800 frames give 4800 / 3 = 1600 samples and the second device can give up to 3200.
  // Waiting for 3600 therefore proves that audio from the reopened device came through.
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(logs.contains("[recording][capture] stream_failed action=reopen detail=No such device"));
  EXPECT_TRUE(logs.contains("[recording][capture] reopened attempt=3"));
  auto all = got.joined();
  // The reference includes the converter's tail, so the match below holds only if capture flushes
  // the first stretch completely before it sends anything from the reopened device.
  const auto first_part = reference_16k({reinterpret_cast<const std::byte*>(before.data()), before.size() * 4},
                                        SampleFormat::F32, 1, 48000);
  ASSERT_GE(all.size(), first_part.size());
  EXPECT_TRUE(std::equal(first_part.begin(), first_part.end(), all.begin()));
  { auto stopped = std::move(capture); }
  auto rest = collect(rx);
  EXPECT_TRUE(rest.ended);
  EXPECT_FALSE(rest.error);
}

TEST(Capture, EndsWithDisconnectedWhenNoReopenIsAllowedOrWorks) {
  struct Case {
    const char* name;
    RecordingSource source;
    std::vector<FakeStep> steps;
    // Counts the first open too: 1 + 10 failed reopens make 11, and 1 means that no reopen was
    // tried.
    int expected_opens;
  };
  const auto audio = mono_f32(960);
  // A reopen needs both the default microphone and audio delivered before the failure. The second
  // case lacks the first condition, the third case lacks the second.
  const std::vector<Case> cases = {
      {"ten failed reopens", RecordingSource::microphone(),
       {FakeStep::audio<float>(audio), FakeStep::fail("Input/output error")}, 11},
      {"named device", RecordingSource::microphone("usb"),
       {FakeStep::audio<float>(audio), FakeStep::fail("Input/output error")}, 1},
      {"failure before any audio", RecordingSource::microphone(), {FakeStep::fail("Input/output error")}, 1},
  };
  for (const auto& c : cases) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    backend->list({"default", "usb"});
    const std::string device = c.source.device.value_or("default");
    // Only one open is scripted, so each later open of the device fails.
    backend->script(device, FakeDevice{{"f32"}, 48000, 1, c.steps});
    test::LogCapture logs;
    auto started = AudioCapture::start(c.source, backend, CaptureConfig{10, 1ms});
    ASSERT_TRUE(started.has_value()) << c.name;
    auto got = collect(started->second);
    EXPECT_TRUE(got.ended) << c.name;
    ASSERT_TRUE(got.error) << c.name;
    EXPECT_EQ(got.error->code(), "415003") << c.name;
    // The error carries the reason of the original loss, not that of the last failed reopen.
    EXPECT_EQ(got.error->detail(), "Input/output error") << c.name;
    // Applies to the case without audio as well: the check counts blocks, not samples, so a final
    // block is expected there too.
    EXPECT_FALSE(got.blocks.empty()) << c.name << ": the tail comes before the error";
    EXPECT_EQ(backend->opens(device), c.expected_opens) << c.name;
    EXPECT_EQ(logs.contains("reopened"), false) << c.name;
  }
}

TEST(Capture, StopDuringTheReopenWaitEndsAtOnce) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  const auto audio = mono_f32(4800);
  backend->script("default", FakeDevice{{"f32"}, 48000, 1, {FakeStep::audio<float>(audio), FakeStep::fail("gone")}});
  test::LogCapture logs;
  // The wait before a reopen is 60 s, while the stop must return in under 30 s. The test can pass
  // only if stopping interrupts that wait.
  auto started = AudioCapture::start(RecordingSource::microphone(), backend, CaptureConfig{10, 60s});
  ASSERT_TRUE(started.has_value());
  auto& [capture, rx] = *started;
  // 1600 samples are all that 4800 frames at 48 kHz can give, so the tail has been received before
  // the stop and nothing may follow it.
  auto got = collect(rx, [](const Collected& c) { return c.samples() >= 1600; });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits for the log line that announces the reopen; stopping earlier could end the capture
  // before it had noticed the loss, and the wait would go untested.
  while (!logs.contains("action=reopen") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const auto before_stop = std::chrono::steady_clock::now();
  { auto stopped = std::move(capture); }
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 30s);
  auto rest = collect(rx);
  EXPECT_TRUE(rest.ended);
  // A stop asked for by the owner ends the stream without an error, even though the device was
  // already lost.
  EXPECT_FALSE(rest.error);
  EXPECT_TRUE(rest.blocks.empty());
  EXPECT_EQ(backend->opens("default"), 1);
}

TEST(Capture, NormalStopSendsAFinalBlockThenEnds) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  backend->script("default", FakeDevice{{"f32"}, 44100, 1, {FakeStep::audio<float>(mono_f32(441))}});
  test::LogCapture logs;
  auto started = AudioCapture::start(RecordingSource::microphone(), backend);
  ASSERT_TRUE(started.has_value());
  auto& [capture, rx] = *started;
  // 441 frames never fill a converter chunk: nothing comes before the stop.
  EXPECT_FALSE(rx.recv_for(50ms).has_value());
  { auto stopped = std::move(capture); }
  auto got = collect(rx);
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.error);
  // All the audio arrives in this one block, which is sent only because the stop flushes the
  // converter.
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0].size(), 160u);  // ceil(441 * 16000 / 44100)
  EXPECT_TRUE(logs.contains("[recording][capture] stopped"));
}

// Lists this process's threads through Linux's /proc, where each task has its name in a comm file.
// A thread may end between the listing and the read; the name then stays empty and matches
// nothing.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Capture threads still listed once the joins are done. A joined thread can
// linger in /proc for a moment after it ended, so look again for a while
// before counting it as left running.
long capture_threads_left() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  long left = 0;
  do {
    // Relies on capture naming its thread exactly so; a renamed thread would be missed and the
    // count would be 0. The name has 13 characters and fits the 15 that Linux keeps.
    left = std::ranges::count(thread_names(), "audio-capture");
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  // Zero as soon as a look finds none, otherwise the count from the last look before the deadline.
  return left;
}

TEST(Capture, SystemAudioSourcesAreUnsupported) {
  for (const auto& source : {RecordingSource::system_audio(), RecordingSource::microphone_and_system_audio()}) {
    auto backend = std::make_shared<FakeCaptureBackend>();
    backend->script("default", FakeDevice{});
    test::LogCapture logs;
    auto started = AudioCapture::start(source, backend);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(AppError(started.error()).wire_text(), R"({"code":"415005","message":"当前设备暂不支持录音"})");
    // System audio alone is refused before any device is touched. The combined source opens the
    // microphone first and fails on the second half, so the device opened by then has to be given
    // up again.
    const int expected_opens = source.kind == RecordingSource::Kind::SystemAudio ? 0 : 1;
    EXPECT_EQ(backend->opens("default"), expected_opens);
    // A failed start hands back no capture object that could be stopped later, so its thread must
    // already be gone.
    EXPECT_EQ(capture_threads_left(), 0);
    EXPECT_TRUE(logs.records().empty() || !logs.contains("open_failed"));
  }
}

TEST(Capture, DroppedReceiverEndsTheThreadQuietly) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  std::vector<FakeStep> steps;
  // Fifty steps of 4800 frames are five seconds of audio, so there is plenty left to send when the
  // receiver goes away.
  for (int i = 0; i < 50; ++i) steps.push_back(FakeStep::audio<float>(mono_f32(4800)));
  backend->script("default", FakeDevice{{"f32"}, 48000, 1, steps});
  auto started = AudioCapture::start(RecordingSource::microphone(), backend);
  ASSERT_TRUE(started.has_value());
  { auto dropped = std::move(started->second); }
  { auto stopped = std::move(started->first); }
  // The receiver was destroyed before the capture, so the thread may have met a closed channel
  // while sending. It must still end and be joined.
  EXPECT_EQ(capture_threads_left(), 0);
}

}  // namespace
}  // namespace pmx::recording
