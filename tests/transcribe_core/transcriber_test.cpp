/*
 * Runs Transcriber and TranscriberBuilder against fake engines, resolvers and factories, so
 * results can be stated exactly without any model. The pipeline tests arrange the fixture's fakes,
 * run silent audio through them and compare segments, progress reports, errors and log lines. The
 * builder tests check which missing part is reported, that errors pass through unchanged, and what
 * the factories were asked to create.
 */
#include "transcribe_core/transcriber.hpp"

#include <gtest/gtest.h>

#include "pipeline_fakes.hpp"
#include "support/log_capture.hpp"

namespace pmx::transcribe_core {
namespace {

using fakes::err;
using fakes::zeros;
// Declared in the order in which a diarized run reports its stages; the tables of expected reports
// below rely on these short names.
constexpr auto D = CoreProgressStage::DetectingSpeech;
constexpr auto E = CoreProgressStage::EmbeddingSpeakers;
constexpr auto C = CoreProgressStage::ClusteringSpeakers;
constexpr auto R = CoreProgressStage::Recognizing;

// Holds the engines, options and reporter that a test adjusts before it calls run. The engines are
// shared pointers, so a test can change a fake before a run and read what it recorded afterwards.
class PipelineTest : public ::testing::Test {
 public:
  std::shared_ptr<fakes::FakeVad> vad = std::make_shared<fakes::FakeVad>();
  std::shared_ptr<fakes::FakeAsr> asr = std::make_shared<fakes::FakeAsr>();
  std::shared_ptr<fakes::FakePunctuation> punctuation = std::make_shared<fakes::FakePunctuation>();
  // Null by default, which stands for a run without diarization.
  std::shared_ptr<fakes::FakeSpeaker> speaker;
  TranscribeOptions options;
  // Successive runs in one test share this reporter, so reports are checked directly after the run
  // they belong to.
  fakes::RecordingReporter reporter;

  // Built anew on each call from the current members, so an engine replaced between two runs takes
  // effect in the second.
  Transcriber transcriber() const { return {vad, asr, punctuation, speaker, {}}; }
  CoreResult<TranscribeResult> run(AudioBuffer audio) {
    return transcriber().transcribe_with_options_and_progress(std::move(audio), options, reporter);
  }
};

TEST_F(PipelineTest, ProgressWithoutSpeakerEngine) {
  vad->ranges = {{1000, 2000}, {3000, 6000}};
  pmx::test::LogCapture logs;
  auto result = run(zeros(16000 * 7));
  ASSERT_TRUE(result.has_value());
  // Detection counts samples: 7 s at 16 kHz is 112000. Recognition counts milliseconds of speech:
  // 1000 + 3000 = 4000. Without a speaker engine the embedding stage still reports its start, but
  // no end and no clustering.
  EXPECT_EQ(reporter.reports, (std::vector<CoreProgress>{{0, 1, D},
                                                          {112000, 112000, D},
                                                          {0, 1, E},
                                                          {0, 4000, R},
                                                          {1000, 4000, R},
                                                          {4000, 4000, R}}));
  EXPECT_EQ(result->segments, (std::vector<TranscribeSegment>{{std::nullopt, "你好", "你好。", 1000, 2000},
                                                              {std::nullopt, "你好", "你好。", 3000, 6000}}));
  EXPECT_EQ(result->text, "你好。你好。");
  // The fake records the sample count of each slice it is given: 1000 ms is 16000 samples and 3000
  // ms is 48000.
  EXPECT_EQ(asr->calls, (std::vector<std::size_t>{16000, 48000}));
  // Entries that end in "elapsed_ms=" stop before the value, because the time differs from run to
  // run.
  for (const char* line : {"[transcribe_core][stage] vad_complete ranges=2 audio_duration_ms=7000",
                           "[transcribe_core][stage] speaker_diarize_skipped ranges=2",
                           "[transcribe_core][stage] speaker_align_done aligned_ranges=2 raw_ranges=2 speaker_segments=0 elapsed_ms=",
                           "[transcribe_core][stage] first_asr_ready total_segments=2 post_vad_elapsed_ms=",
                           "[transcribe_core][segment] first_asr_start total_segments=2 range_start_ms=1000 range_end_ms=2000"})
    EXPECT_TRUE(logs.contains(line)) << line;
}

TEST_F(PipelineTest, DiarizedRunLabelsRangesAndReportsItsStages) {
  speaker = std::make_shared<fakes::FakeSpeaker>();
  // A rate that differs from the detector's shows that the speaker engine gets audio converted to
  // its own spec.
  speaker->spec = {8000, 1};
  speaker->segments = {{0, 2500, 0}, {2500, 9000, 1}};
  vad->ranges = {{1000, 2000}, {1800, 4000}, {5000, 5200}};  // the last is too short
  options.text_separator = " | ";
  pmx::test::LogCapture logs;
  // Five seconds of stereo at 44.1 kHz, so the audio has to be converted for the detector as well.
  auto result = run(zeros(44100 * 2 * 5, 44100, 2));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(vad->seen, (std::vector<AudioSpec>{kEngineAudioSpec}));
  EXPECT_EQ(speaker->seen, (std::vector<AudioSpec>{{8000, 1}}));
  // Diarization sees the ranges after the short one is dropped but before the overlap is resolved:
  // 1800 still lies inside the first range.
  EXPECT_EQ(speaker->ranges_seen, (std::vector<TranscribeSegmentRange>{{1000, 2000}, {1800, 4000}}));
  // Overlap [1800, 2000] has no speaker change: cut at 1900; the second range splits at 2500.
  std::vector<std::tuple<std::optional<std::size_t>, std::uint64_t, std::uint64_t>> got;
  for (const auto& s : result->segments) got.emplace_back(s.speaker, s.start_ms, s.end_ms);
  EXPECT_EQ(got, (decltype(got){{0, 1000, 1900}, {0, 1900, 2500}, {1, 2500, 4000}}));
  EXPECT_EQ(result->text, "你好。 | 你好。 | 你好。");
  // Detection works on the converted audio: 5 s at 16 kHz is 80000 samples. The recognition total
  // comes from the aligned ranges, not the detected ones: 900 + 600 + 1500 = 3000 ms, reported as
  // the running sum 900, 1500, 3000.
  EXPECT_EQ(reporter.reports, (std::vector<CoreProgress>{{0, 1, D},
                                                          {80000, 80000, D},
                                                          {0, 1, E},
                                                          {1, 1, E},
                                                          {1, 1, C},
                                                          {0, 3000, R},
                                                          {900, 3000, R},
                                                          {1500, 3000, R},
                                                          {3000, 3000, R}}));
  EXPECT_TRUE(logs.contains("[transcribe_core][stage] speaker_diarize_start ranges=2 audio_duration_ms=5000"));
  EXPECT_TRUE(logs.contains("[transcribe_core][stage] speaker_audio_ready sample_rate=8000 channels=1 elapsed_ms="));
  EXPECT_TRUE(logs.contains("[transcribe_core][stage] speaker_diarize_done speaker_segments=2 elapsed_ms="));
  // The dropped 200 ms range is not among the raw ranges; splitting the second one at the speaker
  // change turns two into three.
  EXPECT_TRUE(logs.contains("speaker_align_done aligned_ranges=3 raw_ranges=2 speaker_segments=2"));
}

TEST_F(PipelineTest, ShortRangesAreDropped) {
  // The third range ends before it starts. A plain unsigned subtraction would wrap to a huge
  // length and let it through, so it has to count as short.
  vad->ranges = {{0, 299}, {1000, 1299}, {2000, 1900}};
  auto none = run(zeros(48000));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), TranscribeCoreError::no_speech_detected());
  EXPECT_TRUE(none.error().no_speech);
  EXPECT_EQ(reporter.reports.back().stage, D);  // failed before the speaker stage

  // 300 ms is the shortest length that is kept; 299 ms is dropped.
  vad->ranges = {{0, 299}, {1000, 1300}};
  auto kept = run(zeros(48000));
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->segments.size(), 1U);
  EXPECT_EQ(kept->segments[0].start_ms, 1000U);
}

TEST_F(PipelineTest, RunsWithoutTextFailWithTheirOwnErrors) {
  // Empty audio is refused before the first progress report.
  auto empty = run(zeros(0));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), err("audio buffer is empty"));
  EXPECT_TRUE(reporter.reports.empty());

  // Two ranges are found, but one gives blank text and the other an error that is skipped, so no
  // segment remains. The run then fails with the general message and not with the recogniser's own
  // error.
  vad->ranges = {{0, 1000}, {1000, 2000}};
  asr->answer = [](std::size_t call, const AudioBuffer&) -> CoreResult<std::string> {
    if (call == 0) return "  ";
    return std::unexpected(err("ONNX 推理失败: x"));  // skipped: continue_on_asr_error
  };
  punctuation->fail = false;
  auto nothing = run(zeros(32000));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), err("all speech segments produced empty results"));
  // Speech was detected here, so the flag stays false; a caller can tell this apart from a
  // recording without speech.
  EXPECT_FALSE(nothing.error().no_speech);
}

TEST_F(PipelineTest, PunctuationOnlySegmentsAreFiltered) {
  vad->ranges = {{0, 1000}, {1000, 2000}, {2000, 3000}};
  punctuation = nullptr;
  // Only the second of three ranges yields a digit. A digit counts as content, while the marks on
  // either side are filtered out and leave no trace in the joined text.
  asr->answer = [](std::size_t call, const AudioBuffer&) -> CoreResult<std::string> {
    return call == 1 ? "7" : "。";
  };
  // The fixture's punctuation member can hold only the fake engine, so the no-op engine is handed
  // directly to a Transcriber here.
  auto one_digit = Transcriber{vad, asr, std::make_shared<NoopPunctuationEngine>(), nullptr, {}}
                       .transcribe_with_options_and_progress(zeros(48000), options, reporter);
  ASSERT_TRUE(one_digit.has_value());
  ASSERT_EQ(one_digit->segments.size(), 1U);
  EXPECT_EQ(one_digit->text, "7");

  asr->answer = [](std::size_t, const AudioBuffer&) -> CoreResult<std::string> { return "。"; };
  auto only_marks = Transcriber{vad, asr, std::make_shared<NoopPunctuationEngine>(), nullptr, {}}
                        .transcribe_with_options_and_progress(zeros(48000), options, reporter);
  ASSERT_FALSE(only_marks.has_value());
  EXPECT_EQ(only_marks.error().message, "all speech segments produced empty results");
}

TEST_F(PipelineTest, RangePastTheEndStillAdvancesProgress) {
  // The second range starts at 5000 ms in 2000 ms of audio, so its slice is empty and the
  // recogniser is not called for it. Its 1000 ms still count, which takes progress from 500 to the
  // full 1500.
  vad->ranges = {{500, 1000}, {5000, 6000}};
  auto result = run(zeros(32000));  // two seconds
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(asr->calls.size(), 1U);
  // Only the last three reports are compared, since the detection and speaker stages come before
  // them.
  EXPECT_EQ(std::vector<CoreProgress>(reporter.reports.end() - 3, reporter.reports.end()),
            (std::vector<CoreProgress>{{0, 1500, R}, {500, 1500, R}, {1500, 1500, R}}));
}

// Each case makes one step fail and expects the whole run to fail. Where a message is given, it
// must come back without any added text.
TEST_F(PipelineTest, FailuresOfAStepEndTheRun) {
  struct Case {
    const char* name;
    // Receives the whole fixture, so a case can replace engines, options or the reporter's failure
    // point.
    std::function<void(PipelineTest&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"detector", [](PipelineTest& t) { t.vad->error = err("ONNX 推理失败: vad"); }, "ONNX 推理失败: vad"},
      {"diarization",
       [](PipelineTest& t) {
         t.speaker = std::make_shared<fakes::FakeSpeaker>();
         t.speaker->error = err("speaker fbank failed: x");
       },
       "speaker fbank failed: x"},
      {"speaker audio conversion",
       [](PipelineTest& t) {
         t.speaker = std::make_shared<fakes::FakeSpeaker>();
         // Audio cannot be converted to zero channels. The message is left empty in this case, so
         // only the failure itself is checked and not its wording.
         t.speaker->spec = {16000, 0};
       },
       ""},
      {"recognition when not continuing",
       [](PipelineTest& t) {
         // With the default options these errors would be skipped range by range, and the run
         // would end with the message about empty results instead.
         t.options.continue_on_asr_error = false;
         t.asr->answer = [](std::size_t, const AudioBuffer&) -> CoreResult<std::string> {
           return std::unexpected(err("ONNX 推理失败: asr"));
         };
       },
       "ONNX 推理失败: asr"},
      {"report cancels detection", [](PipelineTest& t) { t.reporter.fail_on = CoreProgress{0, 1, D}; }, "cancelled"},
      {"report cancels recognition",
       [](PipelineTest& t) { t.reporter.fail_on = CoreProgress{1000, 2000, R}; },
       "cancelled"},
  };
  for (const Case& c : cases) {
    // Cases modify the fixture, so everything they may touch is reset first; a speaker engine or
    // failure point left over from one case would decide the next. The punctuation engine is not
    // reset because no case changes it.
    PipelineTest& t = *this;
    t.vad = std::make_shared<fakes::FakeVad>();
    // The two ranges add up to 2000 ms, so the report {1000, 2000, R} comes after the first one is
    // done. That is the point where the last case cancels.
    t.vad->ranges = {{0, 1000}, {1000, 2000}};
    t.asr = std::make_shared<fakes::FakeAsr>();
    t.speaker = nullptr;
    t.options = {};
    t.reporter = {};
    c.arrange(t);
    auto result = run(zeros(32000));
    ASSERT_FALSE(result.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    EXPECT_FALSE(result.error().no_speech) << c.name;
  }
}

TEST_F(PipelineTest, RecognizeSegmentHasNoSpeakerAndKeepsBlankFreeText) {
  asr->answer = [](std::size_t, const AudioBuffer&) -> CoreResult<std::string> { return "hello"; };
  // The audio is the segment itself, one second long. The range only supplies the times for the
  // result: cutting 4000 to 5000 ms out of this buffer would leave nothing.
  auto segments = transcriber().recognize_segment(zeros(16000), {4000, 5000}, options);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(*segments, (std::vector<TranscribeSegment>{{std::nullopt, "hello", "hello。", 4000, 5000}}));
}

// --- Builder ---------------------------------------------------------------

struct FakeResolver : ModelResolver {
  // An empty optional here or in speaker means that the lookup succeeded but there is no such
  // model, which is different from an error.
  std::optional<PunctuationModelPaths> punctuation;
  std::optional<std::filesystem::path> speaker;
  std::optional<TranscribeCoreError> vad_error;
  // Mutable because the resolver interface is const. The count lets a test prove that the speaker
  // model was never asked for.
  mutable int speaker_calls = 0;
  CoreResult<VadModelPaths> resolve_vad() const override {
    if (vad_error) return std::unexpected(*vad_error);
    // The directory need not exist, since from_dir only forms paths and does not fail on missing
    // files.
    return VadModelPaths::from_dir("/m/vad");
  }
  CoreResult<AsrModelResources> resolve_asr(const AsrEngineType&) const override {
    return AsrModelPaths::from_dir("/m/asr");
  }
  CoreResult<std::optional<PunctuationModelPaths>> resolve_punctuation() const override { return punctuation; }
  CoreResult<std::optional<std::filesystem::path>> resolve_speaker() const override {
    ++speaker_calls;
    return speaker;
  }
};

struct FakeVadFactory : VadEngineFactory {
  // When set, creation fails with this error, so a test can check that the builder hands it on.
  std::optional<TranscribeCoreError> error;
  std::expected<std::shared_ptr<VadEngine>, TranscribeCoreError> create_vad(VadModelPaths) const override {
    if (error) return std::unexpected(*error);
    return std::make_shared<fakes::FakeVad>();
  }
};

struct FakeAsrFactory : AsrEngineFactory {
  // Holds the engine type of the latest create_asr call, and flag its option; both are empty as
  // long as nothing was created. They are mutable because the factory method is const.
  mutable std::optional<AsrEngineType> type;
  mutable std::optional<bool> flag;
  std::expected<std::shared_ptr<AsrEngine>, TranscribeCoreError> create_asr(AsrEngineType t, AsrModelResources,
                                                                           bool option) const override {
    type = t;
    flag = option;
    return std::make_shared<fakes::FakeAsr>();
  }
};

struct FakePunctuationFactory : PunctuationEngineFactory {
  std::expected<std::shared_ptr<PunctuationEngine>, TranscribeCoreError> create_punctuation(
      PunctuationModelPaths) const override {
    return std::make_shared<fakes::FakePunctuation>();
  }
};

struct FakeSpeakerFactory : SpeakerDiarizationEngineFactory {
  // Stays empty until an engine is requested, then holds the model path that the builder passed
  // on.
  mutable std::optional<std::filesystem::path> path;
  std::expected<std::shared_ptr<SpeakerDiarizationEngine>, TranscribeCoreError> create_speaker(
      std::filesystem::path p) const override {
    path = p;
    return std::make_shared<fakes::FakeSpeaker>();
  }
};

TEST(TranscriberBuilderTest, MissingPartsInOrder) {
  auto resolver = std::make_shared<FakeResolver>();
  auto vad = std::make_shared<FakeVadFactory>();
  auto asr = std::make_shared<FakeAsrFactory>();
  const std::string speaker_needed = "speaker_diarization_engine_factory is required when speaker diarization is enabled";
  // With nothing set at all, the resolver is the part reported, so it is checked before the
  // factories.
  EXPECT_EQ(TranscriberBuilder().build().error(), err("model_resolver is required"));
  EXPECT_EQ(TranscriberBuilder().asr_engine_factory(asr).build().error(), err("model_resolver is required"));
  EXPECT_EQ(TranscriberBuilder().model_resolver(resolver).asr_engine_factory(asr).build().error(),
            err("vad_engine_factory is required"));
  EXPECT_EQ(TranscriberBuilder().model_resolver(resolver).vad_engine_factory(vad).build().error(),
            err("asr_engine_factory is required"));

  // A punctuation factory is demanded only because this resolver names a punctuation model;
  // without a model the builder manages without the factory.
  auto with_punctuation = std::make_shared<FakeResolver>();
  with_punctuation->punctuation = PunctuationModelPaths::from_dir("/m/punc");
  EXPECT_EQ(TranscriberBuilder()
                .model_resolver(with_punctuation)
                .vad_engine_factory(vad)
                .asr_engine_factory(asr)
                .build()
                .error(),
            err("punctuation_engine_factory is required"));

  // The speaker factory is demanded only when diarization is enabled and the resolver also has a
  // speaker model.
  auto with_speaker = std::make_shared<FakeResolver>();
  with_speaker->speaker = "/m/speaker/campplus_cn.onnx";
  auto refused = TranscriberBuilder()
                     .model_resolver(with_speaker)
                     .vad_engine_factory(vad)
                     .asr_engine_factory(asr)
                     .speaker_diarization_enabled(true)
                     .build();
  EXPECT_EQ(refused.error(), err(speaker_needed));
}

TEST(TranscriberBuilderTest, ErrorsOfResolverAndFactoriesComeBackUnchanged) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->vad_error = err("读取 config.yaml 失败: x");
  auto asr = std::make_shared<FakeAsrFactory>();
  EXPECT_EQ(TranscriberBuilder()
                .model_resolver(resolver)
                .vad_engine_factory(std::make_shared<FakeVadFactory>())
                .asr_engine_factory(asr)
                .build()
                .error(),
            err("读取 config.yaml 失败: x"));
  EXPECT_FALSE(asr->type.has_value());  // nothing created after a resolver error

  // Here the resolver succeeds and the detector's factory fails, which covers the second source of
  // errors.
  auto vad = std::make_shared<FakeVadFactory>();
  vad->error = err("加载 VAD ONNX 模型失败: y");
  EXPECT_EQ(TranscriberBuilder()
                .model_resolver(std::make_shared<FakeResolver>())
                .vad_engine_factory(vad)
                .asr_engine_factory(asr)
                .build()
                .error(),
            err("加载 VAD ONNX 模型失败: y"));
}

TEST(TranscriberBuilderTest, BuildsTheEnginesTheResolverAsksFor) {
  auto asr = std::make_shared<FakeAsrFactory>();
  auto speaker = std::make_shared<FakeSpeakerFactory>();
  // This resolver offers a speaker model, but diarization is not enabled in the first build, so
  // the model has to be ignored.
  auto plain = std::make_shared<FakeResolver>();
  plain->speaker = "/m/speaker/campplus_cn.onnx";
  auto built = TranscriberBuilder(AsrEngineType::Kind::ParaformerEnglish)
                   .model_resolver(plain)
                   .vad_engine_factory(std::make_shared<FakeVadFactory>())
                   .asr_engine_factory(asr)
                   .speaker_diarization_engine_factory(speaker)
                   .asr_factory_flag(true)
                   .build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(asr->type, AsrEngineType(AsrEngineType::Kind::ParaformerEnglish));
  EXPECT_EQ(asr->flag, true);
  EXPECT_EQ(built->speaker_engine, nullptr);
  EXPECT_EQ(plain->speaker_calls, 0);  // speakers off: never asked
  // Without a punctuation model the builder still supplies an engine, one that returns the text as
  // it came, so the pointer is not null.
  EXPECT_EQ(built->punctuation_engine->punctuate("no marks").value(), "no marks");

  // The same resolver with diarization switched on: now the model path has to reach the speaker
  // factory.
  auto diarizing = TranscriberBuilder()
                       .model_resolver(plain)
                       .vad_engine_factory(std::make_shared<FakeVadFactory>())
                       .asr_engine_factory(asr)
                       .punctuation_engine_factory(std::make_shared<FakePunctuationFactory>())
                       .speaker_diarization_engine_factory(speaker)
                       .speaker_diarization_enabled(true)
                       .build();
  ASSERT_TRUE(diarizing.has_value());
  EXPECT_NE(diarizing->speaker_engine, nullptr);
  EXPECT_EQ(speaker->path, std::filesystem::path("/m/speaker/campplus_cn.onnx"));

  // Diarization is enabled but there is no speaker model. The build succeeds without a speaker
  // engine, and the absent factory is not an error.
  auto no_speaker_model = TranscriberBuilder()
                              .model_resolver(std::make_shared<FakeResolver>())
                              .vad_engine_factory(std::make_shared<FakeVadFactory>())
                              .asr_engine_factory(asr)
                              .speaker_diarization_enabled(true)
                              .build();
  ASSERT_TRUE(no_speaker_model.has_value());
  EXPECT_EQ(no_speaker_model->speaker_engine, nullptr);
}

TEST(TranscriberBuilderTest, StaticResolverAnswersCopies) {
  const StaticModelResolver resolver(VadModelPaths::from_dir("/v"), AsrModelPaths::from_dir("/a"),
                                     PunctuationModelPaths::from_dir("/p"), std::filesystem::path("/s/campplus_cn.onnx"));
  EXPECT_EQ(resolver.resolve_vad().value(), VadModelPaths::from_dir("/v"));
  // The requested engine type makes no difference: even a custom type gets the stored paths.
  EXPECT_EQ(resolver.resolve_asr(AsrEngineType::custom("x")).value(), AsrModelResources(AsrModelPaths::from_dir("/a")));
  EXPECT_EQ(resolver.resolve_punctuation().value(), PunctuationModelPaths::from_dir("/p"));
  EXPECT_EQ(resolver.resolve_speaker().value(), std::filesystem::path("/s/campplus_cn.onnx"));
}

}  // namespace
}  // namespace pmx::transcribe_core
