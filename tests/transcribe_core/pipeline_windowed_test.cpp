// A decoded file read a window at a time from its spool gives the transcript
// a whole buffer gives: the same segments, texts, speakers and progress, for
// speech across the detector's piece edge, silence, and files shorter than
// one piece; and no read ever takes more than one piece of the file.
#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

// The speaker model and its factory are supplied in both cases, so `speakers` alone decides
// whether diarization runs.
Transcriber windowed_test_transcriber(bool speakers) {
  const auto models = test::models_dir();
  auto built = TranscriberBuilder(AsrEngineType::Kind::SenseVoice)
                   .model_resolver(std::make_shared<StaticModelResolver>(
                       VadModelPaths::from_dir(models / "vad"), AsrModelPaths::from_dir(models / "sensevoice"),
                       PunctuationModelPaths::from_dir(models / "punc"), models / "speaker" / "campplus_cn.onnx"))
                   .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
                   .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
                   .punctuation_engine_factory(std::make_shared<DefaultPunctuationEngineFactory>())
                   .speaker_diarization_engine_factory(std::make_shared<DefaultSpeakerDiarizationEngineFactory>())
                   .speaker_diarization_enabled(speakers)
                   .build();
  // A function that returns a value can't use ASSERT macros, so a failed build is thrown and gtest
  // fails the running test.
  if (!built) throw std::runtime_error(built.error().message);
  return std::move(*built);
}

struct Placed {
  const char* file;
  // Start of the recording in seconds from the beginning of the laid out audio.
  double at_secs;
};

// `seconds` of digital silence at `rate` with the test recordings laid in.
std::vector<float> laid_out(double seconds, std::uint32_t rate, std::vector<Placed> parts) {
  // The length is cut to whole samples: 0.25 s at 16000 gives 4000.
  std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0F);
  for (const Placed& p : parts) {
    const AudioBuffer part = test::read_wav(test::audio_dir() / p.file);
    // No resampling takes place, so a part must already be at `rate`; this is why the 22050 case
    // uses the 22k recording.
    const auto at = static_cast<std::size_t>(p.at_secs * rate);
    // Samples replace what was there instead of being mixed in, and whatever would pass the end is
    // dropped. The very short case therefore holds at most the first 4000 samples of its voice.
    for (std::size_t i = 0; i < part.samples().size() && at + i < out.size(); ++i) out[at + i] = part.samples()[i];
  }
  return out;
}

// Keeps the reports in order, so two runs can be compared step by step and not only by their last
// state.
struct Recorded : CoreProgressReporter {
  std::vector<CoreProgress> reports;
  ReportResult report(CoreProgress p) override {
    reports.push_back(p);
    return {};
  }
};

// Passes reads on and remembers the largest.
class ReadWatcher final : public AudioSource {
 public:
  // Only a reference is kept, so the wrapped source must outlive the watcher.
  explicit ReadWatcher(const AudioSource& inner) : inner_(inner) {}
  AudioSpec spec() const override { return inner_.spec(); }
  std::size_t frames() const override { return inner_.frames(); }
  std::expected<void, TranscribeCoreError> read(std::size_t first, std::size_t count,
                                                std::vector<float>& out) const override {
    auto r = inner_.read(first, count, out);
    // Measures what the read left in `out`, not the `count` that was asked for.
    largest = std::max(largest, out.size());
    return r;
  }
  // Mutable because `read` is const in the interface but still has to update this maximum.
  mutable std::size_t largest = 0;

 private:
  const AudioSource& inner_;
};

// Each case runs one transcriber twice over identical samples, first as a whole buffer and then
// from the spool. The buffer run serves as the expected value, so no transcript is written out
// here.
TEST(PipelineWindowedTest, SpooledRunsMatchTheWholeBufferRun) {
  struct Case {
    std::string name;
    double seconds;
    std::uint32_t rate;
    std::vector<Placed> parts;
    bool speakers;
  };
  // Positions in the cases are relative to the piece length, so they stay at the edge if the
  // constant changes. With 60 s pieces, `kPiece - 1.5` starts a voice at 58.5 s, and it crosses
  // the edge if it lasts longer than 1.5 s.
  constexpr double kPiece = static_cast<double>(VadEngine::kDetectPieceSamples) / 16000;  // 60 s
  const std::vector<Case> cases{
      {"speech across the piece edge", kPiece + 10, 16000,
       {{"speech_16k.wav", 3}, {"voice_b_16k.wav", 20}, {"voice_a_16k.wav", kPiece - 1.5}}, false},
      {"two voices across the piece edge, speakers told apart", kPiece + 15, 16000,
       {{"voice_a_16k.wav", 10}, {"voice_b_16k.wav", 30}, {"dialogue_16k.wav", kPiece - 5}}, true},
      {"speech ending on the piece edge", kPiece + 0.5, 16000, {{"voice_b_16k.wav", kPiece - 3.33}}, true},
      {"silence only", kPiece + 5, 16000, {}, false},
      {"shorter than one piece", 5, 16000, {{"voice_a_16k.wav", 0.5}}, true},
      {"very short file", 0.25, 16000, {{"voice_a_16k.wav", 0}}, false},
      {"another sample rate, converted whole", 12, 22050, {{"speech_22k.wav", 2}}, true},
  };
  test::ScratchDir dir("windowed");
  const TranscribeOptions options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Diarization is chosen when the transcriber is built, so each case needs its own.
    const Transcriber transcriber = windowed_test_transcriber(c.speakers);
    const std::vector<float> samples = laid_out(c.seconds, c.rate, c.parts);
    const AudioSpec spec{c.rate, 1};

    Recorded whole_reports;
    const auto whole =
        transcriber.transcribe_with_options_and_progress(AudioBuffer::create(samples, spec).value(), options,
                                                         whole_reports);

    AudioSpool spool(spec, dir);
    // The comparison is meant for audio read back from a file, so the spool must really be on
    // disk.
    ASSERT_TRUE(spool.on_disk());
    // Appends in chunks of 40000 samples, with a shorter last one where needed. The 60.5 s case
    // has 968000 samples: 24 full chunks and one of 8000.
    for (std::size_t at = 0; at < samples.size(); at += 40000)
      spool.append(std::span<const float>(samples).subspan(at, std::min<std::size_t>(40000, samples.size() - at)));
    const ReadWatcher watched(spool);
    Recorded windowed_reports;
    const auto windowed = transcriber.transcribe_source_with_options_and_progress(watched, options, windowed_reports);

    // Both runs must agree on success before either value is read. If both fail, as silence does,
    // their errors are compared instead.
    ASSERT_EQ(windowed.has_value(), whole.has_value());
    if (whole) {
      EXPECT_FALSE(whole->segments.empty());
      EXPECT_EQ(windowed->segments, whole->segments);
      EXPECT_EQ(windowed->text, whole->text);
      // Equal results alone would also hold if both runs gave everyone the same speaker, so one
      // segment must carry speaker 1.
      if (c.speakers && c.parts.size() > 1) {  // two voices
        EXPECT_TRUE(std::any_of(whole->segments.begin(), whole->segments.end(),
                                [](const TranscribeSegment& s) { return s.speaker == 1U; }));
      }
    } else {
      EXPECT_EQ(windowed.error(), whole.error());
    }
    // Stands outside the branch so that progress is compared for failed runs too.
    EXPECT_EQ(windowed_reports.reports, whole_reports.reports);
    // The limit applies to 16 kHz input only, because the other rate is converted whole and may be
    // read in one go.
    if (c.rate == 16000) {
      EXPECT_LE(watched.largest, VadEngine::kDetectPieceSamples);
    }
  }
}

}  // namespace
}  // namespace pmx::transcribe_core
