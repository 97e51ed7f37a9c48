/*
 * Runs the test models through the ONNX layer and pins the behaviour that other tests build on.
 * The first tests check tensor names, shapes and accompanying files. The next ones feed small
 * synthetic tensors and check the scripted answers, and two use recorded audio to show that speech
 * parts from silence and one voice from another. The last group covers the layer's own error
 * reporting and shape formatting. The tests share the helper that opens a session, and otherwise
 * keep their state local.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/model/tokens.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

using Names = std::vector<std::string>;

// Records a failure with the path and the error text, then returns null. ADD_FAILURE does not stop
// the test, so callers assert on the pointer before using it.
std::shared_ptr<onnx::Session> open(const std::filesystem::path& path, onnx::SessionOptions options = {}) {
  auto session = onnx::Session::open(path, options);
  if (!session) ADD_FAILURE() << path << ": " << session.error().message;
  return session ? *session : nullptr;
}

TEST(TestModelsTest, EveryGeneratedModelLoadsWithItsContractNames) {
  struct Case {
    const char* file;
    Names inputs;
    Names outputs;
  };
  const Case cases[] = {
      {"vad/model.onnx",
       {"speech", "in_cache0", "in_cache1", "in_cache2", "in_cache3"},
       {"logits", "out_cache0", "out_cache1", "out_cache2", "out_cache3"}},
      {"paraformer_zh/model.onnx", {"speech", "speech_lengths"}, {"logits", "token_num"}},
      {"paraformer_en/model.onnx", {"speech", "speech_lengths"}, {"logits", "token_num"}},
      {"paraformer_contextual/model.onnx", {"speech", "speech_lengths", "bias_embed"}, {"logits", "token_num"}},
      {"paraformer_contextual/model_eb.onnx", {"hotword"}, {"hw_embed"}},
      {"sensevoice/model.onnx", {"speech", "speech_lengths", "language", "textnorm"}, {"ctc_logits", "encoder_out_lens"}},
      {"punc/model.onnx", {"inputs", "text_lengths"}, {"logits"}},
      {"speaker/campplus_cn.onnx", {"feature"}, {"embedding"}},
  };
  for (const auto& c : cases) {
    // One thread per session is enough here, as the loop reads names and runs nothing.
    auto session = open(test::models_dir() / c.file, {.intra_op_threads = 1});
    ASSERT_TRUE(session) << c.file;
    // Names are compared as ordered lists, so a model that declares the right names in another
    // order fails as well.
    EXPECT_EQ(session->input_names(), c.inputs) << c.file;
    EXPECT_EQ(session->output_names(), c.outputs) << c.file;
  }
  // These directories need two more files beside the model; the loop uses EXPECT so that one run
  // lists all the missing ones.
  for (const char* dir : {"vad", "paraformer_zh", "paraformer_en", "paraformer_contextual", "sensevoice"}) {
    for (const char* file : {"config.yaml", "am.mvn"})
      EXPECT_TRUE(std::filesystem::exists(test::models_dir() / dir / file)) << dir << "/" << file;
  }
  EXPECT_TRUE(std::filesystem::exists(test::models_dir() / "paraformer_contextual" / "seg_dict"));
}

TEST(TestModelsTest, SessionsReportTheDeclaredShapes) {
  // The hot-word encoder as published: rows of 10 ids, a time-major output;
  // symbolic axes read as -1.
  auto encoder = open(test::models_dir() / "paraformer_contextual" / "model_eb.onnx");
  ASSERT_TRUE(encoder);
  using Shapes = std::vector<std::vector<std::int64_t>>;
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(encoder->input_shapes(), (Shapes{{-1, 10}}));
  EXPECT_EQ(encoder->output_shapes(), (Shapes{{10, -1, 512}}));
  auto detector = open(test::models_dir() / "vad" / "model.onnx");
  ASSERT_TRUE(detector);
  // One batch, a free number of frames, and 400 values per frame, which is five stacked frames of
  // 80 bins.
  EXPECT_EQ(detector->input_shapes().front(), (std::vector<std::int64_t>{1, -1, 400}));
  // The logits plus the four caches.
  EXPECT_EQ(detector->output_shapes().size(), 5U);
}

TEST(TestModelsTest, VadScoresLoudFramesAsSpeechAndPassesCachesOn) {
  auto session = open(test::models_dir() / "vad" / "model.onnx");
  ASSERT_TRUE(session);
  const std::size_t rows = 3, cols = 400;
  // Frame r occupies elements r * 400 to r * 400 + 399, so the fill below changes elements 400 to
  // 799 and nothing else.
  std::vector<float> speech(rows * cols, -2.0F);                 // quiet
  std::fill(speech.begin() + cols, speech.begin() + 2 * cols, 3.0F);  // loud middle frame
  onnx::Inputs in;
  // speech stays in scope until after the run, as a view that does not own its data requires.
  ASSERT_TRUE(in.add_f32_view("speech", speech, {1, rows, cols}));
  // Each cache is filled with its own index, which makes the caches distinguishable in the output.
  // 128 * 19 = 2432 values match the declared shape.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(in.add_f32("in_cache" + std::to_string(i), std::vector<float>(128 * 19, float(i)), {1, 128, 19, 1}));
  // value() throws when the run failed, and googletest reports that as a failure of this test.
  auto out = session->run(in, session->output_names()).value();
  const auto logits = out.f32("logits", 3).value();
  EXPECT_EQ(logits.shape, (onnx::Shape{1, 3, 2}));
  // The scores are interleaved as two per frame, so the silence score of frame t is at t * 2:
  // elements 0, 2 and 4.
  EXPECT_GT(logits.data[0], 0.5F);  // frame 0: silence
  EXPECT_LT(logits.data[2], 0.5F);  // frame 1: speech
  EXPECT_GT(logits.data[4], 0.5F);
  const auto cache = out.f32("out_cache2", 4).value();
  EXPECT_EQ(cache.shape, (onnx::Shape{1, 128, 19, 1}));
  // in_cache2 was filled with 2, so a model that merely copied its input to the output of the same
  // name would fail here.
  EXPECT_EQ(cache.data[0], 3.0F);
}

TEST(TestModelsTest, SenseVoiceScriptFollowsTheLanguageInput) {
  auto session = open(test::models_dir() / "sensevoice" / "model.onnx");
  ASSERT_TRUE(session);
  const auto tokens = load_tokens(test::models_dir() / "sensevoice" / "tokens.json").value();
  // Uses EXPECT throughout because the ASSERT macros return without a value, which does not
  // compile in a lambda that returns a pair.
  auto first_token = [&](int language, int frames) {
    onnx::Inputs in;
    EXPECT_TRUE(in.add_f32("speech", std::vector<float>(frames * 560, 0.1F), {1, frames, 560}));
    EXPECT_TRUE(in.add_i32("speech_lengths", {frames}, {1}));
    EXPECT_TRUE(in.add_i32("language", {language}, {1}));
    EXPECT_TRUE(in.add_i32("textnorm", {14}, {1}));
    auto out = session->run(in, {"ctc_logits", "encoder_out_lens"}).value();
    const auto logits = out.f32("ctc_logits", 3).value();
    const auto lens = out.i32("encoder_out_lens").value();
    // The row width is taken from the output shape, so the slice below follows the model's
    // vocabulary size. The four rows skipped make row 4 the first one of interest.
    const auto vocab = static_cast<std::size_t>(logits.shape[2]);
    const auto row = logits.data.subspan(4 * vocab, vocab);  // first row after the prompt
    // The position of the largest score is the token id. The pair holds copies, so nothing it
    // returns points into out, which dies with the call.
    return std::pair(tokens[std::max_element(row.begin(), row.end()) - row.begin()], lens.data[0]);
  };
  // These four calls differ in the language id alone, so a change of script can only come from
  // that input. U+2581 is the SentencePiece mark for the start of a word.
  EXPECT_EQ(first_token(0, 20).first, "\u2581hello");
  EXPECT_EQ(first_token(3, 20).first, "你");
  EXPECT_EQ(first_token(7, 20).first, "佢");
  EXPECT_EQ(first_token(12, 20).first, "안");
  EXPECT_EQ(first_token(4, 3).second, 3);  // encoder_out_lens follows short inputs
}

TEST(TestModelsTest, ParaformerReplaysItsScript) {
  auto session = open(test::models_dir() / "paraformer_en" / "model.onnx");
  ASSERT_TRUE(session);
  onnx::Inputs in;
  ASSERT_TRUE(in.add_f32("speech", std::vector<float>(5 * 560, 0.0F), {1, 5, 560}));
  ASSERT_TRUE(in.add_i32("speech_lengths", {5}, {1}));
  auto out = session->run(in, {"logits", "token_num"}).value();
  // Five frames go in and three rows come out: the row count follows the number of tokens, 3, and
  // not the number of frames.
  EXPECT_EQ(out.f32("logits", 3)->shape, (onnx::Shape{1, 3, 8}));
  EXPECT_EQ(out.i32("token_num")->data[0], 3);
}

TEST(TestModelsTest, PunctuationAndSpeakerModelsRun) {
  auto punc = open(test::models_dir() / "punc" / "model.onnx");
  ASSERT_TRUE(punc);
  onnx::Inputs in;
  ASSERT_TRUE(in.add_i32("inputs", {2, 4, 1}, {1, 3}));  // 好 界 你
  ASSERT_TRUE(in.add_i32("text_lengths", {3}, {1}));
  auto out = punc->run(in, {"logits"}).value();
  const auto logits = out.f32("logits", 3).value();
  // Fatal, because mark indexes up to element 17 and relies on three rows of six scores.
  ASSERT_EQ(logits.shape, (onnx::Shape{1, 3, 6}));
  // Finds the largest of the six scores in row i and subtracts the row start, which turns the
  // position into a class number from 0 to 5. For i = 1 it searches elements 6 to 11.
  auto mark = [&](std::size_t i) { return std::max_element(logits.data.begin() + i * 6, logits.data.begin() + i * 6 + 6) - (logits.data.begin() + i * 6); };
  EXPECT_EQ(mark(0), 2);  // "，"
  EXPECT_EQ(mark(1), 3);  // "。"
  EXPECT_EQ(mark(2), 1);  // "_"

  auto speaker = open(test::models_dir() / "speaker" / "campplus_cn.onnx");
  ASSERT_TRUE(speaker);
  std::vector<float> features(2 * 10 * 80);
  // A repeatable pattern between -6 and 6. 7919 leaves 2 when divided by 13, so the values start
  // -6, -4, -2 and vary within a frame as well as between neighbouring frames.
  for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>((i * 7919) % 13) - 6.0F;
  onnx::Inputs feats;
  ASSERT_TRUE(feats.add_f32("feature", std::move(features), {2, 10, 80}));
  auto embedded = speaker->run(feats, {"embedding"}).value();
  const auto embedding = embedded.f32("embedding", 2).value();
  // A batch of two clips with 10 frames each gives one row of 80 values per clip, with the time
  // axis gone.
  EXPECT_EQ(embedding.shape, (onnx::Shape{2, 80}));
  EXPECT_TRUE(std::any_of(embedding.data.begin(), embedding.data.end(), [](float v) { return v != 0.0F; }));
}

// The designs the detector and diarization tests rely on, checked on speech.
TEST(TestModelsTest, VadSeparatesEspeakSpeechFromSilence) {
  const auto audio = test::read_wav(test::audio_dir() / "speech_pauses_16k.wav");  // 0.5 s silence first
  // Dither is 0, so no random noise enters the features and the counts below repeat from run to
  // run.
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0, FbankWindowType::Hamming)
                         .compute_frames(audio.samples());
  // Stacking five frames of 80 bins gives the 400 columns the model takes. The loop below also
  // needs row t here to belong to row t of fbank.
  const auto features = FeatureProcessor::create(test::models_dir() / "vad" / "am.mvn", 5, 1)->process(fbank);
  auto session = open(test::models_dir() / "vad" / "model.onnx");
  ASSERT_TRUE(session);
  onnx::Inputs in;
  ASSERT_TRUE(in.add_f32_view("speech", features.data(), {1, std::int64_t(features.rows()), 400}));
  // Zero caches stand for the start of a stream with no earlier audio.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(in.add_f32("in_cache" + std::to_string(i), std::vector<float>(128 * 19, 0.0F), {1, 128, 19, 1}));
  auto out = session->run(in, session->output_names()).value();
  const auto logits = out.f32("logits", 3).value();
  std::size_t loud = 0, loud_speech = 0, quiet = 0, quiet_silence = 0;
  for (std::size_t t = 0; t < features.rows(); ++t) {
    float level = 0;
    // Sums to the mean log energy over the 80 bins.
    for (float v : fbank.row(t)) level += v / 80.0F;
    const float sil = logits.data[t * 2];
    // Adds 1 when the comparison holds. Frames with a level between -15 and 10 count as neither
    // loud nor quiet, which leaves unclear frames out of both ratios.
    if (level > 10.0F) ++loud, loud_speech += sil <= 0.2F;
    // ln(FLT_EPSILON) is about -15.94, so a limit of -15 catches frames of pure zeros and little
    // else.
    if (level < -15.0F) ++quiet, quiet_silence += sil > 0.8F;  // digital silence sits at ln(FLT_EPSILON)
  }
  // Minimum counts come first, since a high ratio over a handful of frames would say nothing.
  EXPECT_GT(loud, 300u);
  EXPECT_GT(quiet, 100u);
  // Integer arithmetic rounds the limit down: with 301 loud frames it is 270, so at least 271 must
  // score as speech.
  EXPECT_GT(loud_speech, loud * 90 / 100);  // stacking blurs the edges of words
  EXPECT_GT(quiet_silence, quiet * 95 / 100);
  EXPECT_GT(logits.data[10 * 2], 0.99F);  // inside the leading silence
}

TEST(TestModelsTest, SpeakerModelTellsTheTwoEspeakVoicesApart) {
  auto session = open(test::models_dir() / "speaker" / "campplus_cn.onnx");
  ASSERT_TRUE(session);
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0, FbankWindowType::Povey);
  // 1.5 s windows every second, mean-subtracted per bin as the engine does.
  auto embed = [&](const char* file) {
    const auto samples = test::read_wav(test::audio_dir() / file).samples();
    std::vector<std::vector<float>> out;
    // Windows are 24000 samples long and start 16000 apart, so neighbours share half a second. A
    // clip of 56000 samples gives starts 0, 16000 and 32000; a tail too short for a full window is
    // dropped.
    for (std::size_t start = 0; start + 24000 <= samples.size(); start += 16000) {
      auto f = fbank.compute_owned({samples.begin() + std::ptrdiff_t(start), samples.begin() + std::ptrdiff_t(start + 24000)}).value();
      for (std::size_t c = 0; c < 80; ++c) {
        // Subtracting the bin's mean over the window removes a constant offset, such as a fixed
        // gain or channel colour, which would otherwise make recordings look alike or different
        // for reasons other than the voice.
        float mean = 0;
        for (std::size_t r = 0; r < f.rows(); ++r) mean += f.at(r, c) / float(f.rows());
        for (std::size_t r = 0; r < f.rows(); ++r) f.at(r, c) -= mean;
      }
      onnx::Inputs in;
      // The data is moved out, so f must not be used after this. The 148 rows agree with
      // 400-sample frames every 160 samples: 1 + (24000 - 400) / 160, rounded down.
      EXPECT_TRUE(in.add_f32("feature", std::move(f).take_data(), {1, 148, 80}));
      auto result = session->run(in, {"embedding"}).value();
      const auto e = result.f32("embedding", 2).value();
      std::vector<float> v(e.data.begin(), e.data.end());
      // Scales the embedding to length 1, which lets cosine below be a plain dot product.
      float norm = 0;
      for (float x : v) norm += x * x;
      for (float& x : v) x /= std::sqrt(norm);
      out.push_back(std::move(v));
    }
    return out;
  };
  auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
  };
  const auto a = embed("voice_a_16k.wav");
  const auto b = embed("voice_b_16k.wav");
  // With a single window there is no neighbour to compare, and within would stay at its starting
  // value for that voice.
  ASSERT_GE(a.size(), 2u);
  ASSERT_GE(b.size(), 2u);
  // The starting values are the far ends of the cosine range, so the first comparison replaces
  // them.
  float within = 1, across = -1;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) within = std::min(within, cosine(a[i], a[i + 1]));
  for (std::size_t i = 0; i + 1 < b.size(); ++i) within = std::min(within, cosine(b[i], b[i + 1]));
  float across_sum = 0;
  for (const auto& x : a)
    for (const auto& y : b) across_sum += cosine(x, y), across = std::max(across, cosine(x, y));
  EXPECT_LT(across_sum / float(a.size() * b.size()), 0.6F);
  // The least similar neighbours of one voice must still be closer than the most similar pair of
  // different voices. That leaves room for one threshold to separate them: any value between
  // across and within.
  EXPECT_LT(across, within);
}

TEST(OnnxLayerTest, OutputChecksReportTypeAndRank) {
  auto session = open(test::models_dir() / "paraformer_zh" / "model.onnx");
  ASSERT_TRUE(session);
  onnx::Inputs in;
  ASSERT_TRUE(in.add_f32("speech", std::vector<float>(560, 0.0F), {1, 1, 560}));
  ASSERT_TRUE(in.add_i32("speech_lengths", {1}, {1}));
  auto out = session->run(in, {"logits", "token_num"}).value();

  // The tensor has three axes and two are asked for. The error detail carries the actual shape,
  // not the expected rank.
  const auto rank = out.f32("logits", 2).error();
  EXPECT_EQ(rank.kind, onnx::OutputError::Kind::Rank);
  EXPECT_EQ(rank.detail, "[1, 5, 10]");
  const auto type = out.f32("token_num").error();
  EXPECT_EQ(type.kind, onnx::OutputError::Kind::Extract);
  EXPECT_EQ(type.detail, "data type mismatch: expected f32, got i32");
  // An unknown output name is reported under the same kind as a wrong type, so callers can't tell
  // the two apart by kind.
  EXPECT_EQ(out.i32("missing").error().kind, onnx::OutputError::Kind::Extract);
}

TEST(OnnxLayerTest, RunAndOpenFailuresCarryTheRuntimeText) {
  auto session = open(test::models_dir() / "paraformer_zh" / "model.onnx");
  ASSERT_TRUE(session);
  // speech_lengths is left out on purpose, and the run has to report it as an error value.
  onnx::Inputs missing_input;
  ASSERT_TRUE(missing_input.add_f32("speech", std::vector<float>(560, 0.0F), {1, 1, 560}));
  EXPECT_FALSE(session->run(missing_input, {"logits"}));

  onnx::Inputs bad_shape;
  // Three values can't fill 1 x 2 x 560 = 1120 elements. The refused tensor must leave no name
  // behind, or a later run would pass a name without data.
  EXPECT_FALSE(bad_shape.add_f32("speech", std::vector<float>(3, 0.0F), {1, 2, 560}));
  EXPECT_TRUE(bad_shape.names().empty());

  // Calls Session::open directly, because the helper above would record the expected failure as a
  // test failure.
  auto absent = onnx::Session::open("/nonexistent/model.onnx");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().step, onnx::SessionError::Step::Load);
  // format picks a template by the failed step: the third for Load, the second for Threads. Only
  // the prefix is compared here, as the rest is the runtime's own wording.
  EXPECT_TRUE(absent.error().format("B: {}", "T: {}", "加载 ONNX 模型失败: {}").starts_with("加载 ONNX 模型失败: "));
  EXPECT_EQ((onnx::SessionError{onnx::SessionError::Step::Threads, "bad"}.format("B: {}", "T: {}", "L: {}")), "T: bad");
}

TEST(OnnxLayerTest, FormatShape) {
  EXPECT_EQ(onnx::format_shape(onnx::Shape{}), "[]");
  EXPECT_EQ(onnx::format_shape(onnx::Shape{1, 20, 400}), "[1, 20, 400]");
}

}  // namespace
}  // namespace pmx::transcribe_core
