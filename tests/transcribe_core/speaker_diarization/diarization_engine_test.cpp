/*
 * Runs the CAM++ speaker engine on real model files and checks it from configuration to finished
 * segments. The first tests take the steps singly: config checks, mean removal, fbank features
 * against stored references, then embeddings. The later ones call the whole run through
 * diarize_with_progress or diarize, where audio plus speech ranges become windows, embeddings,
 * clusters and refined speaker turns. A recording reporter and a log capture show how far a run
 * got, which the returned segments alone would not tell. Tests build their own engines, and only
 * the last one uses an engine from two threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "support/log_capture.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"

namespace pmx::transcribe_core {
namespace {

std::filesystem::path speaker_model(const char* file = "campplus_cn.onnx") {
  return test::models_dir() / "speaker" / file;
}

// Throws instead of returning the error, so a test can use the result without a check; gtest turns
// the exception into a failure of that test. The file name can be swapped for models that are
// meant to produce bad output.
std::shared_ptr<CampPlusSpeakerDiarizationEngine> engine(const char* file = "campplus_cn.onnx") {
  auto made = CampPlusSpeakerDiarizationEngine::from_paths(speaker_model(file));
  if (!made) throw std::runtime_error(made.error().message);
  return *made;
}

// The generator is seeded, so the same seed gives the same samples within a build, and different
// seeds give clearly different inputs. The rate is fixed at 16000 Hz mono, which is the one format
// the engine accepts.
AudioBuffer noise(std::size_t samples, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, 0.1F);
  std::vector<float> v(samples);
  for (float& x : v) x = normal(rng);
  return AudioBuffer::create(std::move(v), 16000, 1).value();
}

// Returns success for each report, so a run is not stopped by being recorded. Reports pile up over
// several calls on the same object, which some tests rely on.
struct RecordingReporter final : CoreProgressReporter {
  std::vector<CoreProgress> reports;
  ReportResult report(CoreProgress p) override {
    reports.push_back(p);
    return {};
  }
};

TEST(DiarizationEngineTest, ConfigurationAndLoading) {
  EXPECT_EQ(engine()->input_spec(), (AudioSpec{16000, 1}));
  struct Case {
    void (*change)(CampPlusDiarizationConfig&);
    const char* message;
  };
  const std::vector<Case> cases{
      {[](auto& c) { c.window_ms = 0; }, "speaker diarization window_ms and hop_ms must be greater than 0"},
      {[](auto& c) { c.hop_ms = 0; }, "speaker diarization window_ms and hop_ms must be greater than 0"},
      {[](auto& c) { c.fbank_bins = 0; }, "speaker diarization fbank_bins must be greater than 0"},
      {[](auto& c) { c.sample_rate = 0; }, "speaker diarization sample_rate must be greater than 0"},
  };
  for (const auto& c : cases) {
    // A fresh default config per case means that exactly one field is wrong, so the message can
    // only come from that field.
    CampPlusDiarizationConfig config;
    c.change(config);
    const auto made = CampPlusSpeakerDiarizationEngine::from_config(speaker_model(), config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, c.message);
    // A bad setting must not look like audio without speech, which callers can tell apart through
    // this flag.
    EXPECT_FALSE(made.error().no_speech);
  }
  const auto missing = DefaultSpeakerDiarizationEngineFactory().create_speaker(speaker_model("missing.onnx"));
  ASSERT_FALSE(missing);
  // Only the prefix is fixed; the text after it describes the particular load failure.
  EXPECT_TRUE(missing.error().message.starts_with("load speaker ONNX model failed: ")) << missing.error().message;
  EXPECT_TRUE(DefaultSpeakerDiarizationEngineFactory().create_speaker(speaker_model()).has_value());
}

TEST(DiarizationEngineTest, SubtractFeatureMean) {
  // With a single row the mean is the row itself, so everything becomes zero.
  FeatureMatrix one(1, 3, {1, 2, 3});
  subtract_feature_mean(one);
  EXPECT_EQ(one.data(), (std::vector<float>{0, 0, 0}));
  // No rows means no mean to divide out; the call must leave the matrix empty.
  FeatureMatrix empty(0, 80);
  subtract_feature_mean(empty);
  EXPECT_EQ(empty.rows(), 0u);
  // The data is stored row by row and the mean is taken per column: (1+3)/2 = 2 and (10+20)/2 =
  // 15, so the rows become -1, -5 and 1, 5.
  FeatureMatrix m(2, 2, {1, 10, 3, 20});
  subtract_feature_mean(m);
  EXPECT_EQ(m.data(), (std::vector<float>{-1, -5, 1, 5}));
}

TEST(DiarizationEngineTest, SpeakerFeaturesFollowTheTrainingRecipe) {
  // Window by window (1.5 s every 1 s), against numpy's computation of the
  // recipe (features/fbank_reference.py: samples in [-1, 1], no dither, Povey
  // window, log floored at FLT_EPSILON, the window's mean taken off), on
  // inputs where the floor matters: digital silence inside speech, a file
  // that was 8 kHz, speech at -30 dB, and ordinary speech.
  const auto e = engine();
  for (const char* name : {"silence", "8k", "quiet", "speech"}) {
    const auto dir = test::fbank_reference_dir();
    const auto input = test::read_f32_matrix(dir / fmt::format("speaker_{}_input.f32", name));
    const auto ref = test::read_f32_matrix(dir / fmt::format("speaker_{}.f32", name));
    const auto& samples = input.data();
    std::size_t row = 0;
    float worst = 0;
    // 24000 samples are 1.5 s at 16 kHz and the step of 16000 is 1 s. Only full windows are
    // compared: 48000 samples would give starts 0 and 16000, since 32000 + 24000 runs past the
    // end.
    for (std::size_t start = 0; start + 24000 <= samples.size(); start += 16000) {
      const auto first = samples.begin() + static_cast<std::ptrdiff_t>(start);
      const auto features = e->speaker_features(std::vector<float>(first, first + 24000)).value();
      ASSERT_EQ(features.cols(), ref.cols()) << name;
      // Has to stop the test here, because the loop below would otherwise read beyond the last
      // reference row.
      ASSERT_LE(row + features.rows(), ref.rows()) << name;
      for (std::size_t r = 0; r < features.rows(); ++r)
        for (std::size_t c = 0; c < features.cols(); ++c)
          worst = std::max(worst, std::abs(features.at(r, c) - ref.at(row + r, c)));
      row += features.rows();
    }
    // The reference holds the rows of all windows one after another, so ending exactly on its last
    // row shows that neither side has extra windows or frames.
    EXPECT_EQ(row, ref.rows()) << name;
    EXPECT_LT(worst, 1e-3) << name;
  }
}

TEST(DiarizationEngineTest, EmbeddingsAreUnitLengthAndChecked) {
  const auto e = engine();
  auto features = [&](std::size_t samples, std::uint32_t seed) {
    return e->speaker_features(noise(samples, seed).samples()).value();
  };
  auto batch = e->embed_features({features(24000, 1), features(24000, 2), features(24000, 3)});
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->embeddings.size(), 3u);
  for (const auto& v : batch->embeddings) {
    EXPECT_EQ(v.size(), 80u);
    // Summed in double so that rounding in the check itself stays far below the 1e-5 tolerance.
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }
  // 12000 samples give fewer frames than 24000, and matrices of different height cannot be stacked
  // into one batch.
  const auto mixed = e->embed_features({features(24000, 1), features(12000, 2)});
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().message.starts_with("stack speaker features failed: ")) << mixed.error().message;

  struct Case {
    const char* model;
    const char* message;
  };
  // Each of these models loads and runs but gives output the engine must refuse. The exact
  // messages keep the shape check apart from the norm check, which guards the division that makes
  // embeddings unit length.
  for (const auto& c : std::vector<Case>{{"flat.onnx", "speaker embedding batch shape mismatch"},
                                         {"empty.onnx", "speaker embedding batch shape mismatch"},
                                         {"one_row.onnx", "speaker embedding batch shape mismatch"},
                                         {"zero.onnx", "speaker embedding norm is zero or non-finite"}}) {
    const auto broken = engine(c.model);
    const auto out = broken->embed_features({features(24000, 1), features(24000, 2)});
    ASSERT_FALSE(out) << c.model;
    EXPECT_EQ(out.error().message, c.message) << c.model;
    // The session stays usable after a failure.
    EXPECT_FALSE(broken->embed_features({features(24000, 1), features(24000, 2)}).has_value());
  }
  // 100 samples are only 6.25 ms at 16 kHz, too little for the filter bank, and the failure must
  // come back as an error.
  const auto too_short = e->speaker_features(std::vector<float>(100, 0.1F));
  ASSERT_FALSE(too_short);
  EXPECT_TRUE(too_short.error().message.starts_with("speaker fbank failed: ")) << too_short.error().message;
}

TEST(DiarizationEngineTest, RefusesAudioInAnotherFormat) {
  const auto e = engine();
  // Samples are interleaved, so 88200 values at 44100 Hz in two channels are one second, as are
  // the 32000 values of the 16 kHz stereo buffer.
  const auto hifi = AudioBuffer::create(std::vector<float>(88200, 0.1F), 44100, 2).value();
  const auto stereo = AudioBuffer::create(std::vector<float>(32000, 0.1F), 16000, 2).value();
  RecordingReporter reporter;
  // The ranges are empty on purpose: with audio in the right format that is a success without
  // segments, so an error here shows that the format is checked first.
  const auto a = e->diarize_with_progress(hifi, {}, reporter);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message,
            "speaker diarization expects AudioSpec { sample_rate: 16000, channels: 1 }, got AudioSpec { "
            "sample_rate: 44100, channels: 2 }");
  const std::vector<TranscribeSegmentRange> ranges{{0, 1000}};
  EXPECT_EQ(e->diarize_with_progress(stereo, ranges, reporter).error().message,
            "speaker diarization expects AudioSpec { sample_rate: 16000, channels: 1 }, got AudioSpec { "
            "sample_rate: 16000, channels: 2 }");
  // Covers both calls above: a refused format must not start any progress.
  EXPECT_TRUE(reporter.reports.empty());
}

TEST(DiarizationEngineTest, NothingToEmbedGivesNoSegments) {
  const auto e = engine();
  RecordingReporter reporter;
  const auto audio = noise(48000);
  EXPECT_TRUE(e->diarize_with_progress(audio, {}, reporter).value().empty());
  EXPECT_TRUE(reporter.reports.empty());

  test::LogCapture logs;
  // 700 ms is too short for even one window, so the run ends after the window step. The log line
  // proves that it got that far, unlike the call with no ranges.
  const std::vector<TranscribeSegmentRange> short_range{{0, 700}};
  EXPECT_TRUE(e->diarize_with_progress(audio, short_range, reporter).value().empty());
  EXPECT_TRUE(logs.contains("[transcribe_core][speaker] windows_ready speech_ranges=1 windows=0 "
                            "audio_duration_ms=3000 window_ms=1500 hop_ms=1000"));
  EXPECT_TRUE(reporter.reports.empty());

  // Digital silence: every window is skipped, only stage-1 reports are sent.
  const auto silence = AudioBuffer::create(std::vector<float>(16000 * 20, 0.0F), 16000, 1).value();
  // Starts fall every 1000 ms from 0 to 19000. The last window is cut to 19000-20000 but is still
  // long enough to keep, which makes 20.
  const std::vector<TranscribeSegmentRange> all{{0, 20000}};
  EXPECT_TRUE(e->diarize_with_progress(silence, all, reporter).value().empty());
  EXPECT_TRUE(logs.contains("[transcribe_core][speaker] no_embedding_items total_windows=20 elapsed_ms="));
  // Progress is sent before each batch of 16 windows, hence 0 and 16 of 20. The list can be
  // compared whole only because the earlier calls added nothing to this reporter.
  EXPECT_EQ(reporter.reports, (std::vector<CoreProgress>{{0, 20, CoreProgressStage::EmbeddingSpeakers},
                                                         {16, 20, CoreProgressStage::EmbeddingSpeakers}}));
}

TEST(DiarizationEngineTest, ReportsEmbeddingBatchesAndStopsOnAFailingReport) {
  const auto e = engine();
  const auto audio = noise(16000 * 40);
  const std::vector<TranscribeSegmentRange> ranges{{0, 40000}};
  RecordingReporter reporter;
  ASSERT_TRUE(e->diarize_with_progress(audio, ranges, reporter));
  // At least four, not exactly: how many refinement reports follow depends on how the noise is
  // clustered. The 40 windows go in batches starting at 0, 16 and 32, the last one holding 8.
  ASSERT_GE(reporter.reports.size(), 4u);
  EXPECT_EQ(std::vector<CoreProgress>(reporter.reports.begin(), reporter.reports.begin() + 4),
            (std::vector<CoreProgress>{{0, 40, CoreProgressStage::EmbeddingSpeakers},
                                       {16, 40, CoreProgressStage::EmbeddingSpeakers},
                                       {32, 40, CoreProgressStage::EmbeddingSpeakers},
                                       {0, 1, CoreProgressStage::ClusteringSpeakers}}));

  // Created after the full run, so that only lines from the refused run can be found in it.
  test::LogCapture logs;
  CallbackProgressReporter refusing(
      [](CoreProgress) -> ReportResult { return std::unexpected(TranscribeCoreError::from("cancelled")); });
  // The very first report is refused. The reporter's own error must come back unchanged, and the
  // run must end before the embeddings are finished.
  const auto stopped = e->diarize_with_progress(audio, ranges, refusing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "cancelled");
  EXPECT_FALSE(logs.contains("embeddings_done"));
}

struct Turn {
  std::uint64_t start_ms, end_ms;
  std::size_t speaker;
};

// Each entry is start, end and speaker, separated by white space. Reading stops at the first entry
// that does not parse, and a file that cannot be opened gives an empty list, so callers check the
// count.
std::vector<Turn> dialogue_turns() {
  std::ifstream in(std::filesystem::path(PMX_DIALOGUE_DIR) / "dialogue_turns.txt");
  std::vector<Turn> turns;
  Turn t{};
  while (in >> t.start_ms >> t.end_ms >> t.speaker) turns.push_back(t);
  return turns;
}

// Two clearly different espeak-ng voices in turns of 4-8 s: two speakers, and
// every change of speaker within half a second of the true one.
TEST(DiarizationEngineTest, TellsTheTwoVoicesOfADialogueApart) {
  const auto audio = test::read_wav(std::filesystem::path(PMX_DIALOGUE_DIR) / "dialogue_turns_16k.wav");
  const auto turns = dialogue_turns();
  ASSERT_EQ(turns.size(), 6u);
  // One range over the whole file gives the engine no hint of where the turns lie; the changes
  // must be found from the voices.
  const std::vector<TranscribeSegmentRange> ranges{{0, audio.duration_ms()}};
  RecordingReporter reporter;
  test::LogCapture logs;
  const auto segments = engine()->diarize_with_progress(audio, ranges, reporter);
  ASSERT_TRUE(segments) << segments.error().message;
  ASSERT_EQ(segments->size(), turns.size());
  for (std::size_t i = 0; i < turns.size(); ++i) {
    // Speaker numbers are compared directly, so the right grouping with the two numbers swapped
    // would still fail.
    EXPECT_EQ((*segments)[i].speaker, turns[i].speaker) << i;
    if (i > 0) {
      // Neighbouring turns must share their edge exactly, with no gap or overlap left by
      // refinement.
      EXPECT_EQ((*segments)[i].start_ms, (*segments)[i - 1].end_ms);
      EXPECT_NEAR(double((*segments)[i].start_ms), double(turns[i].start_ms), 500.0) << i;
    }
  }
  EXPECT_TRUE(logs.contains("clustering_done items="));
  EXPECT_TRUE(logs.contains(" speakers=2 "));
  EXPECT_TRUE(logs.contains("[transcribe_core][speaker] boundaries_refined groups=5 probes="));
  // Refinement reports one step per boundary group after the clustering start.
  std::vector<CoreProgress> stage2;
  for (const auto& p : reporter.reports)
    if (p.stage == CoreProgressStage::ClusteringSpeakers) stage2.push_back(p);
  // One report for the clustering start plus one for each of the five boundaries between six
  // turns. Stopping here on a mismatch also protects the indexing below.
  ASSERT_EQ(stage2.size(), 6u);
  EXPECT_EQ(stage2[0], (CoreProgress{0, 1, CoreProgressStage::ClusteringSpeakers}));
  for (std::size_t g = 0; g < 5; ++g)
    EXPECT_EQ(stage2[g + 1], (CoreProgress{g, 5, CoreProgressStage::ClusteringSpeakers}));
}

TEST(DiarizationEngineTest, ConcurrentRunsShareOneEngine) {
  const auto audio = test::read_wav(std::filesystem::path(PMX_DIALOGUE_DIR) / "dialogue_turns_16k.wav");
  const std::vector<TranscribeSegmentRange> ranges{{0, audio.duration_ms()}};
  std::shared_ptr<SpeakerDiarizationEngine> shared = engine();
  // The run without competition is the yardstick: sharing the engine must not change a single
  // segment.
  const auto alone = shared->diarize(audio, ranges);
  ASSERT_TRUE(alone);
  SpeakerSegments first, second;
  // Each thread writes its own variable, and both are read only after the joins, so no lock is
  // needed; audio and ranges are const and shared.
  std::thread a([&] { first = shared->diarize(audio, ranges); });
  std::thread b([&] { second = shared->diarize(audio, ranges); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

}  // namespace
}  // namespace pmx::transcribe_core
