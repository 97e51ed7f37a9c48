// The speaker engine in the transcriber pipeline: the real detector,
// SenseVoice test model and CAM++ engine on the two-voice dialogue.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

struct Turn {
  std::uint64_t start_ms, end_ms;
  std::size_t speaker;
};

// Builds a complete transcriber from real factories and checks that speaker numbers found by the
// diarization step end up on the transcribed segments.
TEST(DiarizationPipelineTest, DialogueSegmentsCarryBothSpeakers) {
  const std::filesystem::path dialogue(PMX_DIALOGUE_DIR);
  std::vector<Turn> turns;
  std::ifstream in(dialogue / "dialogue_turns.txt");
  for (Turn t{}; in >> t.start_ms >> t.end_ms >> t.speaker;) turns.push_back(t);
  // Also catches a turns file that could not be opened, which would leave the list empty and the
  // comparison below without effect.
  ASSERT_EQ(turns.size(), 6u);

  const auto models = test::models_dir();
  auto transcriber =
      TranscriberBuilder(AsrEngineType::Kind::SenseVoice)
          .model_resolver(std::make_shared<StaticModelResolver>(
              VadModelPaths::from_dir(models / "vad"), AsrModelPaths::from_dir(models / "sensevoice"), std::nullopt,
              models / "speaker" / "campplus_cn.onnx"))
          .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
          .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
          .speaker_diarization_engine_factory(std::make_shared<DefaultSpeakerDiarizationEngineFactory>())
          .speaker_diarization_enabled(true)
          .build();
  ASSERT_TRUE(transcriber) << transcriber.error().message;
  // Shows that enabling diarization really made the builder create an engine, before any audio is
  // processed.
  ASSERT_NE(transcriber->speaker_engine, nullptr);

  auto result = transcriber->transcribe_with_options_and_progress(
      test::read_wav(dialogue / "dialogue_turns_16k.wav"), TranscribeOptions{}, noop_progress_reporter());
  ASSERT_TRUE(result) << result.error().message;
  std::set<std::size_t> speakers;
  for (const TranscribeSegment& s : result->segments) {
    ASSERT_TRUE(s.speaker.has_value());
    speakers.insert(*s.speaker);
    // A segment well inside a turn carries that turn's speaker.
    const std::uint64_t mid = (s.start_ms + s.end_ms) / 2;
    for (const Turn& t : turns) {
      // For a turn of 4000-10000 ms the middle must lie in 4500-9500, so segments near a change of
      // speaker are not judged. Adding 500 to mid, instead of taking it from end_ms, keeps the
      // unsigned values from wrapping.
      if (mid >= t.start_ms + 500 && mid + 500 <= t.end_ms) {
        EXPECT_EQ(*s.speaker, t.speaker) << s.start_ms;
      }
    }
  }
  // The loop above passes when there are no segments at all; this exact set does not, and it also
  // rules out a third speaker.
  EXPECT_EQ(speakers, (std::set<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace pmx::transcribe_core
