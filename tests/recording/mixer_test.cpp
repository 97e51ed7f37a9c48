// The mixer's rules: clamped sums, the 3200-sample hold, the final flush and
// a forwarded error.
#include "recording/mixer.hpp"

#include <gtest/gtest.h>

namespace pmx::recording {
namespace {

TEST(Mixer, TakeMixesHoldsAndPassesThrough) {
  {
    Mixer m;
    m.push_microphone(std::vector<float>{0.75f, -0.75f, 0.25f});
    m.push_system(std::vector<float>{0.5f, -0.5f, 0.25f});
    // The sums are 1.25, -1.25 and 0.5; the first two are clamped to 1 and -1.
    EXPECT_EQ(m.take(3200), (std::vector<float>{1.0f, -1.0f, 0.5f}));
  }
  {
    // 1000 ahead: held for the system samples, then mixed.
    Mixer m;
    m.push_microphone(std::vector<float>(1000, 0.25f));
    // 1000 waiting samples are below the hold of 3200, so nothing comes out and nothing is lost.
    EXPECT_TRUE(m.take(3200).empty());
    m.push_system(std::vector<float>(1000, 0.5f));
    EXPECT_EQ(m.take(3200), std::vector<float>(1000, 0.75f));
  }
  {
    // 4000 ahead with nothing from the other side: all out, unmixed.
    Mixer m;
    m.push_microphone(std::vector<float>(4000, 0.1f));
    // Once the lead passes 3200, all 4000 samples leave, not just the 800 over the limit. The next
    // take therefore finds nothing.
    EXPECT_EQ(m.take(3200), std::vector<float>(4000, 0.1f));
    EXPECT_TRUE(m.take(3200).empty());
  }
  {
    Mixer m;
    m.push_system(std::vector<float>{0.1f, 0.2f});
    m.push_microphone(std::vector<float>{0.1f});
    // A hold of 0 waits for nothing: the first pair sums to 0.2 and the second system sample
    // passes through alone.
    EXPECT_EQ(m.take(0), (std::vector<float>{0.2f, 0.2f}));
  }
}

// Both ends of two channels, kept in optionals so that a test can end an input by resetting its
// sender and can move the receivers into the mixer.
struct Inputs {
  std::optional<AudioSender> mic_tx, sys_tx;
  std::optional<AudioReceiver> mic_rx, sys_rx;
  Inputs() {
    auto [a, b] = channel<AudioMessage>();
    auto [c, d] = channel<AudioMessage>();
    mic_tx.emplace(std::move(a));
    mic_rx.emplace(std::move(b));
    sys_tx.emplace(std::move(c));
    sys_rx.emplace(std::move(d));
  }
};

// Collects messages until recv answers nothing. The tests call it after the mixer has finished.
std::vector<AudioMessage> drain(AudioReceiver& rx) {
  std::vector<AudioMessage> out;
  while (auto m = rx.recv()) out.push_back(std::move(*m));
  return out;
}

TEST(MixerThread, EndingWithTenSamplesLeftFlushesThem) {
  Inputs in;
  in.mic_tx->try_send(AudioBlock(100, 0.25f));
  in.sys_tx->try_send(AudioBlock(90, 0.25f));
  // Dropping both senders before the run lets it end by itself, so it can run on the test's own
  // thread. The blocks already queued are still read.
  in.mic_tx.reset();
  in.sys_tx.reset();
  auto [out_tx, out_rx] = channel<AudioMessage>();
  mix::run(std::move(*in.mic_rx), std::move(*in.sys_rx), std::move(out_tx), [] {});
  auto out = drain(out_rx);
  ASSERT_EQ(out.size(), 1u);
  // 90 pairs mix to 0.5 and the 10 samples left over follow at 0.25, all in one block.
  auto expected = AudioBlock(90, 0.5f);
  expected.insert(expected.end(), 10, 0.25f);
  EXPECT_EQ(std::get<AudioBlock>(out[0]), expected);
}

TEST(MixerThread, AnInputErrorIsTheLastMessage) {
  Inputs in;
  auto [out_tx, out_rx] = channel<AudioMessage>();
  int ticks = 0;
  std::thread mixer([&, mic = std::move(*in.mic_rx), sys = std::move(*in.sys_rx), out = std::move(out_tx)]() mutable {
    // The callback runs once a round and feeds the input for that round. Both senders stay alive,
    // so the error alone has to end the run.
    mix::run(std::move(mic), std::move(sys), std::move(out), [&] {
      // Round 1 mixes a block; round 2 sees the error behind buffered samples.
      if (++ticks == 1) {
        in.mic_tx->try_send(AudioBlock(10, 0.25f));
        in.sys_tx->try_send(AudioBlock(10, 0.25f));
      } else {
        in.mic_tx->try_send(AudioBlock(10, 0.25f));
        in.mic_tx->try_send(RecordingError::microphone_disconnected("gone"));
      }
    });
  });
  mixer.join();
  auto out = drain(out_rx);
  // The ten microphone samples queued ahead of the error are not sent on, otherwise there would be
  // three messages.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<AudioBlock>(out[0]), AudioBlock(10, 0.5f));
  EXPECT_EQ(std::get<RecordingError>(out[1]).code(), "415003");
}

TEST(MixerThread, OneSideEndedPassesTheOtherThroughInLargeBlocks) {
  Inputs in;
  in.sys_tx.reset();
  auto [out_tx, out_rx] = channel<AudioMessage>();
  int ticks = 0;
  mix::run(std::move(*in.mic_rx), std::move(*in.sys_rx), std::move(out_tx), [&] {
    ++ticks;
    // One block a round makes the lead grow step by step: 2000 is under the hold of 3200, 4000 is
    // over it. The ended system side does not lift the hold.
    if (ticks <= 3) in.mic_tx->try_send(AudioBlock(2000, 0.1f));
    if (ticks == 4) in.mic_tx.reset();
  });
  auto out = drain(out_rx);
  // 2000 held, 4000 out, 2000 held, then the flush at the end.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<AudioBlock>(out[0]).size(), 4000u);
  EXPECT_EQ(std::get<AudioBlock>(out[1]).size(), 2000u);
}

}  // namespace
}  // namespace pmx::recording
