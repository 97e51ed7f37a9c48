// The engines against the synthetic models of the test model kit
// (scripts/gen-test-models.py): Paraformer replays a fixed script with
// predictor_bias 1, SenseVoice picks a script by its language input.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <atomic>
#include <thread>

#include "support/log_capture.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/asr/hotword_processor.hpp"
#include "transcribe_core/asr/paraformer_contextual_engine.hpp"
#include "transcribe_core/asr/paraformer_common.hpp"
#include "transcribe_core/asr/paraformer_engine.hpp"
#include "transcribe_core/asr/sensevoice_engine.hpp"

namespace pmx::transcribe_core {
namespace {

namespace fs = std::filesystem;

// A repeatable test signal. samples counts frames, so the buffer holds samples * channels
// interleaved floats; the integer division i / channels gives both channels of one frame the same
// value. tone(16000, 16000, 2) makes 32000 floats, where data[0] and data[1] are both the sine at
// frame 0.
AudioBuffer tone(std::size_t samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  std::vector<float> data(samples * channels);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.3F * std::sin(0.05F * static_cast<float>(i / channels));
  return AudioBuffer::create(std::move(data), rate, channels).value();
}

// For the engines that need no extra files. The contextual engine takes its paths from
// contextual_paraformer_from_dir instead, because it also needs the encoder and seg_dict paths.
AsrModelPaths paths_of(const char* kind) { return AsrModelPaths::from_dir(test::models_dir() / kind); }

// A copy of a generated model directory, to vary one file.
fs::path copy_model_dir(const char* kind, const std::string& name) {
  const auto dir = fs::path(::testing::TempDir()) / "asr_engines_test" / name;
  // Start from nothing: a file left by an earlier run or loop round would make fs::copy fail, or
  // survive as part of the new variant. It also means that two calls with the same name share one
  // directory, and the later call destroys the earlier copy.
  fs::remove_all(dir);
  // Creating the parent is enough, since the recursive copy makes dir itself.
  fs::create_directories(dir.parent_path());
  fs::copy(test::models_dir() / kind, dir, fs::copy_options::recursive);
  return dir;
}

// Replaces the first occurrence of from and leaves later ones alone. The assertion stops a test
// from passing on an unchanged file when the generated text differs, but it returns from this
// helper alone: the calling test runs on, already marked as failed.
void replace_in_file(const fs::path& path, const std::string& from, const std::string& to) {
  auto text = test::read_bytes(path);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before an
  // engine opens the file. The text had to be read in full first, because trunc empties the file
  // on opening.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Builds the refusal that the engines share. engine is the class name as it appears in the
// message, and got is the spec of the refused buffer.
std::string spec_message(std::string_view engine, AudioSpec got) {
  return fmt::format("{} expected audio spec {}, got {}", engine, kEngineAudioSpec.debug(), got.debug());
}

// ---- Paraformer -------------------------------------------------------------

TEST(ParaformerEngineTest, ReplaysTheScriptWhateverTheLanguage) {
  auto zh = ParaformerChineseEngine::create(paths_of("paraformer_zh"));
  ASSERT_TRUE(zh.has_value()) << zh.error();
  auto en = ParaformerEnglishEngine::create(paths_of("paraformer_en"));
  ASSERT_TRUE(en.has_value()) << en.error();
  const auto audio = tone(16000);
  // The language argument must have no effect here: the two models give their own script even for
  // the other's language and for Auto.
  for (const auto language : {TranscribeLanguage::Zh, TranscribeLanguage::En, TranscribeLanguage::Auto}) {
    EXPECT_EQ(zh->recognize(audio, language).value(), "你 好 世 界");
    EXPECT_EQ(en->recognize(audio, language).value(), "hello world");  // leading space trimmed
  }
  EXPECT_EQ(zh->engine_type(), AsrEngineType::Kind::ParaformerChinese);
  EXPECT_EQ(en->engine_type(), AsrEngineType::Kind::ParaformerEnglish);
  EXPECT_EQ(zh->input_spec(), kEngineAudioSpec);
  EXPECT_EQ(zh->max_input_samples(), std::nullopt);
  // A null timed() tells a caller that this engine has no token times to offer; SenseVoice returns
  // itself instead.
  EXPECT_EQ(zh->timed(), nullptr);
  EXPECT_FALSE(zh->needs_reload());
}

TEST(ParaformerEngineTest, OneAudioGivesTheModelOneInput) {
  // No dither: the same audio reaches the model as the same features, so two
  // runs of one file give one transcript.
  for (const char* kind : {"paraformer_zh", "paraformer_en"}) {
    // The front end is loaded without an engine, so the features can be compared directly. A
    // recognised text could stay the same although the features had moved a little.
    const auto front = asr::ParaformerFrontEnd::load(paths_of(kind));
    ASSERT_TRUE(front.has_value()) << front.error();
    EXPECT_EQ(front->fbank.dither(), 0.0F);
    const auto audio = tone(16000);
    const auto first = front->features(audio).value();
    const auto second = front->features(audio).value();
    // Exact float equality is intended: with the same samples and no random part, even the last
    // bit must agree.
    EXPECT_EQ(first.data(), second.data()) << kind;
  }
}

TEST(ParaformerEngineTest, RefusesEmptyAndForeignAudio) {
  auto zh = ParaformerChineseEngine::create(paths_of("paraformer_zh"));
  auto en = ParaformerEnglishEngine::create(paths_of("paraformer_en"));
  // Both results are dereferenced below, so a failed creation has to end the test here.
  ASSERT_TRUE(zh && en);
  const auto empty = AudioBuffer::create({}, 16000, 1).value();
  // The empty buffer has the right rate and channel count, so the refusal can come from its length
  // alone.
  EXPECT_EQ(zh->recognize(empty, TranscribeLanguage::Zh).error(), TranscribeCoreError::from("音频数据为空"));
  // Each of these two buffers breaks one property: narrow has the wrong rate with one channel,
  // stereo the wrong channel count at the right rate. Both last one second, so length plays no
  // part.
  const auto narrow = tone(8000, 8000);
  const auto stereo = tone(16000, 16000, 2);
  EXPECT_EQ(zh->recognize(narrow, TranscribeLanguage::Zh).error().message,
            spec_message("ParaformerChineseEngine", narrow.spec()));
  EXPECT_EQ(en->recognize(stereo, TranscribeLanguage::En).error().message,
            spec_message("ParaformerEnglishEngine", stereo.spec()));
  // Shorter than one 25 ms frame: the extractor's own message.
  auto tiny = zh->recognize(tone(100), TranscribeLanguage::Zh);
  // 100 samples at 16 kHz are 6.25 ms, which gets past the empty and spec checks and fails in
  // feature extraction. The text is left open, but it must not be blank, and the error must not be
  // flagged as no speech.
  ASSERT_FALSE(tiny.has_value());
  EXPECT_FALSE(tiny.error().message.empty());
  EXPECT_FALSE(tiny.error().no_speech);
}

TEST(ParaformerEngineTest, HonoursPredictorBiasAndRefusesBlankText) {
  // The script is 4 tokens + </s>, token_num 5.
  struct Case {
    const char* bias;
    std::expected<std::string, std::string> result;
  };
  // The decoder keeps token_num - bias tokens: 5 - 2 = 3 gives three characters, 5 - 4 = 1 gives
  // one, and 5 - 5 = 0 leaves no text, which the engine turns into an error instead of returning
  // an empty string.
  for (const auto& c : std::vector<Case>{{"2", "你 好 世"}, {"4", "你"}, {"5", std::unexpected("未识别到有效文本")}}) {
    const auto dir = copy_model_dir("paraformer_zh", std::string("bias") + c.bias);
    // The bias is read from config.yaml at creation, so the file must be changed before create.
    // The search text has to match the generated line exactly.
    replace_in_file(dir / "config.yaml", "predictor_bias: 1", std::string("predictor_bias: ") + c.bias);
    auto engine = ParaformerChineseEngine::create(AsrModelPaths::from_dir(dir));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    auto text = engine->recognize(tone(16000), TranscribeLanguage::Zh);
    if (c.result) {
      EXPECT_EQ(text.value(), *c.result) << c.bias;
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error(), TranscribeCoreError::from(c.result.error()));
    }
  }
  // A vocabulary whose script tokens are only white space trims to nothing.
  const auto dir = copy_model_dir("paraformer_zh", "blank_tokens");
  replace_in_file(dir / "tokens.json", R"("你", "好", "世", "界")", R"("\u2581", " ", "\u3000", "\t")");
  auto engine = ParaformerChineseEngine::create(AsrModelPaths::from_dir(dir));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(engine->recognize(tone(16000), TranscribeLanguage::Zh).error().message, "未识别到有效文本");
}

TEST(ParaformerEngineTest, ConstructionFailuresNameTheirStep) {
  // One directory is broken further at each step and never repaired. The later checks thus also
  // fix the order in which creation looks at its files.
  const auto base = copy_model_dir("paraformer_zh", "broken");
  fs::remove(base / "model.onnx");
  auto no_model = ParaformerChineseEngine::create(AsrModelPaths::from_dir(base));
  ASSERT_FALSE(no_model.has_value());
  // The path is formatted with {:?}, that is quoted and escaped, so the expected text must be
  // built the same way and not by plain concatenation.
  EXPECT_EQ(no_model.error(), fmt::format("模型文件不存在: {:?}", (base / "model.onnx").string()));

  // The file now exists, so the existence check passes and the failure moves on to the loading of
  // the model. What follows the prefix is the runtime's own text and is not pinned.
  std::ofstream(base / "model.onnx") << "not a model";
  auto bad_model = ParaformerChineseEngine::create(AsrModelPaths::from_dir(base));
  ASSERT_FALSE(bad_model.has_value());
  EXPECT_TRUE(bad_model.error().starts_with("加载 ONNX 模型失败: ")) << bad_model.error();

  fs::remove(base / "tokens.json");
  // model.onnx is still unreadable as a model, yet the error names tokens.json: the vocabulary is
  // read before the model is loaded.
  EXPECT_TRUE(ParaformerChineseEngine::create(AsrModelPaths::from_dir(base)).error().starts_with("读取 tokens.json 失败: "));
  fs::remove(base / "config.yaml");
  // With the config gone as well, it is the config that is reported, so it is read before the
  // vocabulary. The English engine keeps the same order and wording.
  EXPECT_TRUE(ParaformerEnglishEngine::create(AsrModelPaths::from_dir(base)).error().starts_with("读取 config.yaml 失败: "));
}

TEST(ParaformerEngineTest, LogsItsLoadLine) {
  // The capture has to stand before create, since the line it looks for is logged during creation.
  test::LogCapture logs;
  ASSERT_TRUE(ParaformerEnglishEngine::create(paths_of("paraformer_en")).has_value());
  EXPECT_TRUE(logs.contains("✅ Paraformer 英文引擎初始化成功"));
}

// ---- hot-word Paraformer ----------------------------------------------------

TEST(HotwordProcessorTest, SegDictLinesAndLowerCasing) {
  // Keys are lower-cased, the second column is the value and further columns are dropped. Lines
  // without a tab are skipped. Of the eight lines here, two have no tab and one repeats a key,
  // which leaves the five entries checked below.
  const auto dict = HotwordProcessor::parse_seg_dict(
      "Hello\the llo\textra\n"
      "no tab here\n"
      "\n"
      "WORLD\two rld\r\n"
      "world\tw orld\n"  // a later key replaces the earlier one
      "ÀÉ\tx\n"
      "\u0130stanbul\ti stanbul\n"  // full mapping: İ becomes i + U+0307
      "last\tno newline");
  EXPECT_EQ(dict.size(), 5U);
  EXPECT_EQ(dict.at("hello"), "he llo");
  EXPECT_EQ(dict.at("world"), "w orld");
  EXPECT_EQ(dict.at("àé"), "x");
  // The lower-cased key is one code point longer than the source text, so lower-casing may not
  // assume that the length stays the same.
  EXPECT_EQ(dict.at("i\u0307stanbul"), "i stanbul");
  EXPECT_EQ(dict.at("last"), "no newline");

  auto processor = HotwordProcessor::create(test::models_dir() / "paraformer_contextual" / "tokens.json",
                                            test::models_dir() / "paraformer_contextual" / "seg_dict");
  ASSERT_TRUE(processor.has_value()) << processor.error();
  // The vocabulary maps a token to its id, the reverse of the index order in tokens.json.
  EXPECT_EQ(processor->vocabulary().at("你"), 3U);
  EXPECT_EQ(processor->seg_dict().at("hello"), "he llo");
  // tokens.json is valid here, so the error can come from seg_dict alone.
  auto missing = HotwordProcessor::create(test::models_dir() / "paraformer_contextual" / "tokens.json", "/nonexistent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("读取 seg_dict 失败: ")) << missing.error();
}

TEST(ParaformerContextualEngineTest, RecognisesWithAZeroBias) {
  test::LogCapture logs;
  // The capture above is already active, because the encoder's input and output names are logged
  // while the engine is built.
  auto engine = ParaformerContextualEngine::create(
      AsrModelPaths::contextual_paraformer_from_dir(test::models_dir() / "paraformer_contextual"));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_TRUE(logs.contains("热词编码器输入名称: [\"hotword\"]"));
  EXPECT_TRUE(logs.contains("热词编码器输出名称: [\"hw_embed\"]"));
  EXPECT_TRUE(logs.contains("✅ Paraformer Contextual 热词引擎初始化成功"));
  // The model takes bias_embed [1, N, 512]; two calls give the same result.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(engine->recognize(tone(16000), TranscribeLanguage::Auto).value(), "你 好 世 界");
  EXPECT_EQ(engine->engine_type(), AsrEngineType::Kind::ParaformerContextual);
  EXPECT_EQ(engine->timed(), nullptr);
  EXPECT_EQ(engine->recognize(AudioBuffer::create({}, 16000, 1).value(), TranscribeLanguage::Zh).error().message,
            "音频数据为空");
  // One tenth of a second is enough, as the spec is refused before the length could matter.
  const auto stereo = tone(1600, 16000, 2);
  EXPECT_EQ(engine->recognize(stereo, TranscribeLanguage::Zh).error().message,
            spec_message("ParaformerContextualEngine", stereo.spec()));
}

TEST(ParaformerContextualEngineTest, TheNoBiasRowIsTheEncodersOutputForOneToken) {
  // The synthetic encoders give (id sum up to position t + t) * (k+1)/512 at
  // time-major position t, the row's id sum times (k+1)/512 batch-major.
  const fs::path faults(PMX_ASR_FAULT_MODELS_DIR);
  // The three encoders lay out their output differently, and the same row must be found in each.
  for (const auto& file : {test::models_dir() / "paraformer_contextual" / "model_eb.onnx",
                           faults / "ctx_eb_dynamic.onnx", faults / "ctx_eb_batch_major.onnx"}) {
    const auto encoder = onnx::Session::open(file).value();
    // The second argument is the token id. With id 2 the wanted row is position 0, whose factor is
    // 2 + 0 = 2, so element k is 2 * (k + 1) / 512. A later time-major position would add its own
    // index and give other numbers.
    const auto bias = ParaformerContextualEngine::encode_no_bias(*encoder, 2);
    ASSERT_TRUE(bias.has_value()) << file << ": " << bias.error();
    for (std::size_t k = 0; k < bias->size(); ++k)
      ASSERT_FLOAT_EQ((*bias)[k], 2.0F * static_cast<float>(k + 1) / 512.0F) << file;
  }
  // A model that is no hot-word encoder fails the engine's construction.
  const auto detector = onnx::Session::open(test::models_dir() / "vad" / "model.onnx").value();
  // The voice detector opens as a valid session and fails only when it is run as an encoder, hence
  // the prefix of the run step and not of the loading step.
  const auto wrong = ParaformerContextualEngine::encode_no_bias(*detector, 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("运行热词编码器失败: ")) << wrong.error();
}

TEST(ParaformerContextualEngineTest, MissingExtrasFailBeforeAnyModelLoads) {
  // No model files at all: the missing extras must be reported first.
  const auto dir = copy_model_dir("paraformer_contextual", "no_models");
  fs::remove(dir / "model.onnx");
  fs::remove(dir / "model_eb.onnx");
  auto paths = AsrModelPaths::contextual_paraformer_from_dir(dir);
  // Each case edits its own copy, so that paths stays complete for the calls further down.
  auto no_seg = paths;
  no_seg.extra->seg_dict_path.reset();
  EXPECT_EQ(ParaformerContextualEngine::create(no_seg).error(), "Contextual ASR 缺少 seg_dict 路径");
  auto no_extra = paths;
  no_extra.extra.reset();
  EXPECT_EQ(ParaformerContextualEngine::create(no_extra).error(), "Contextual ASR 缺少 extra 路径配置");
  // With complete extras and both model files gone, the main model is the one reported: it is
  // checked before the encoder.
  EXPECT_EQ(ParaformerContextualEngine::create(paths).error(),
            fmt::format("主模型文件不存在: {:?}", (dir / "model.onnx").string()));

  // Main model present, encoder missing.
  fs::copy_file(test::models_dir() / "paraformer_contextual" / "model.onnx", dir / "model.onnx");
  EXPECT_EQ(ParaformerContextualEngine::create(paths).error(),
            fmt::format("热词编码器文件不存在: {:?}", (dir / "model_eb.onnx").string()));
  // An unset encoder path is a different error from a path to a file that does not exist, which
  // the check above covers.
  auto no_eb = paths;
  no_eb.extra->model_eb_path.reset();
  EXPECT_EQ(ParaformerContextualEngine::create(no_eb).error(), "Contextual ASR 缺少热词编码器路径");
}

// ---- SenseVoice -------------------------------------------------------------

class SenseVoiceEngineTest : public ::testing::Test {
 protected:
  // The model is loaded once for the whole suite, and the tests share the engine. This works as
  // long as no test leaves state in it that would change the next result.
  static void SetUpTestSuite() {
    auto created = SenseVoiceEngine::create(paths_of("sensevoice"));
    ASSERT_TRUE(created.has_value()) << created.error();
    engine_ = std::make_shared<SenseVoiceEngine>(std::move(*created));
  }
  // Frees the engine when the suite ends, and not during static destruction at process exit.
  static void TearDownTestSuite() { engine_.reset(); }
  static inline std::shared_ptr<SenseVoiceEngine> engine_;
};

TEST_F(SenseVoiceEngineTest, TokensFollowTheLanguageWithRowTimes) {
  // Script rows after the prompt: token, blank, token, blank.
  struct Case {
    TranscribeLanguage language;
    std::vector<TimedToken> tokens;
  };
  // A token's time comes from its row counted after the prompt. The expected values fit 60 * row -
  // 30, held at 0 or above: row 0 gives 0 and row 2 gives 90. Auto and Fr share the English script
  // because both send language id 0.
  for (const auto& c : std::vector<Case>{
           {TranscribeLanguage::Zh, {{"你", 0}, {"好", 90}}},
           {TranscribeLanguage::En, {{" hello", 0}, {" world", 90}}},
           {TranscribeLanguage::Auto, {{" hello", 0}, {" world", 90}}},
           {TranscribeLanguage::Fr, {{" hello", 0}, {" world", 90}}},
           {TranscribeLanguage::Yue, {{"佢", 0}, {"哋", 90}}},
           {TranscribeLanguage::Ja, {{"こ", 0}, {"ん", 90}}},
           {TranscribeLanguage::Ko, {{"안", 0}, {"녕", 90}}},
       }) {
    EXPECT_EQ(engine_->recognize_tokens(tone(16000), c.language).value(), c.tokens) << code(c.language);
  }
  // The text is the tokens joined without a separator and then trimmed: " hello" and " world"
  // become "hello world", while the Chinese tokens run together. Paraformer puts a space between
  // such characters.
  EXPECT_EQ(engine_->recognize(tone(16000), TranscribeLanguage::En).value(), "hello world");
  EXPECT_EQ(engine_->recognize(tone(16000), TranscribeLanguage::Zh).value(), "你好");
}

TEST_F(SenseVoiceEngineTest, ShortOrEmptyAudioGivesNoTokens) {
  // encoder_out_lens = min(T, frames): 0.25 s gives T = 4, only prompt rows.
  EXPECT_TRUE(engine_->recognize_tokens(tone(4000), TranscribeLanguage::En).value().empty());
  EXPECT_EQ(engine_->recognize(tone(4000), TranscribeLanguage::En).value(), "");
  // T = 5: one row after the prompt.
  EXPECT_EQ(engine_->recognize_tokens(tone(5600), TranscribeLanguage::En).value(),
            (std::vector<TimedToken>{{" hello", 0}}));
  const auto empty = AudioBuffer::create({}, 16000, 1).value();
  // Unlike the Paraformer engines, this one answers an empty buffer with an empty result and no
  // error.
  EXPECT_TRUE(engine_->recognize_tokens(empty, TranscribeLanguage::En).value().empty());
  EXPECT_EQ(engine_->recognize(empty, TranscribeLanguage::En).value(), "");
}

TEST_F(SenseVoiceEngineTest, AnswersItsInterfaceAndRefusesForeignAudio) {
  EXPECT_EQ(engine_->engine_type(), AsrEngineType::Kind::SenseVoice);
  // 400000 samples are 25 seconds at 16 kHz. Callers have to split longer audio.
  EXPECT_EQ(engine_->max_input_samples(), std::optional<std::size_t>(400000));
  // The engine was moved to the heap after creation, so timed() must give the address of the
  // object where it now lives, not one remembered from before the move.
  EXPECT_EQ(engine_->timed(), engine_.get());
  EXPECT_EQ(engine_->vocabulary_size(), 22U);
  // The first buffer has the wrong rate and the second the wrong channel count, so either mismatch
  // alone must be refused.
  for (const auto& audio : {tone(44100, 44100), tone(16000, 16000, 2)}) {
    EXPECT_EQ(engine_->recognize_tokens(audio, TranscribeLanguage::Zh).error(),
              TranscribeCoreError::from(spec_message("SenseVoiceEngine", audio.spec())));
  }
}

TEST(SenseVoiceDecodingTest, LanguageIds) {
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::Zh), 3);
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::En), 4);
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::Yue), 7);
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::Ja), 11);
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::Ko), 12);
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::Auto), 0);
  // A language without an id of its own falls back to the value for Auto instead of failing.
  EXPECT_EQ(SenseVoiceEngine::language_id(TranscribeLanguage::Fr), 0);
}

TEST(SenseVoiceDecodingTest, CollapseOfRowIds) {
  const std::vector<std::string> vocab = {"<blank>", "<s>", "</s>", "<|zh|>", "x", "\u2581a", "b", "c"};
  struct Case {
    std::vector<std::uint32_t> ids;
    std::vector<TimedToken> tokens;
  };
  // In the first case rows 1 and 2 repeat id 5 and give one token at 60 * 1 - 30 = 30. The blank
  // in row 3 ends the run, so the 5 in row 4 is a new token at 210, and the 7 in row 5 follows at
  // 270. The word mark in front of "a" turns into a space.
  for (const auto& c : std::vector<Case>{
           {{0, 5, 5, 0, 5, 7, 7}, {{" a", 30}, {" a", 210}, {"c", 270}}},
           {{6, 6}, {{"b", 0}}},
           {{0, 6}, {{"b", 30}}},
           {{6, 3, 6}, {{"b", 0}, {"b", 90}}},    // a special counts as the previous id
           {{6, 99, 6}, {{"b", 0}, {"b", 90}}},   // so does an id outside the vocabulary
           {{3, 3, 0}, {}},
           {{1, 5, 6, 2}, {{" a", 30}, {"b", 90}}},  // sentence marks are not words
           {{6, 1, 6, 2, 2}, {{"b", 0}, {"b", 90}}},  // but they count as the previous id
           {{}, {}},
       }) {
    EXPECT_EQ(SenseVoiceEngine::collapse(c.ids, vocab), c.tokens);
  }
}

TEST(SenseVoiceDecodingTest, RowIdsDropThePromptAndHonourTheValidLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 7 rows of 3 scores; rows 0-3 are the prompt.
  std::vector<float> data(7 * 3, 0.0F);
  // Overwrites one row of three scores. The view made further down refers to this vector, so data
  // must stay alive while the view is used.
  const auto set = [&](std::size_t row, std::vector<float> scores) {
    std::copy(scores.begin(), scores.end(), data.begin() + static_cast<std::ptrdiff_t>(row * 3));
  };
  set(0, {0, 9, 0});
  set(4, {1, 5, 5});      // equal maxima: the lowest id
  set(5, {nan, 0, -1});   // NaN is never chosen
  set(6, {nan, nan, nan});
  const asr::Logits3View view{data, {1, 7, 3}};
  // Row 4 ties ids 1 and 2 and gives 1, row 5 gives 1, and row 6, having no usable score, gives id
  // 0. Row 0 was given a clear maximum as well; if the prompt leaked in, the result would be
  // longer. TokenDecoder::best_ids settles ties the other way and takes the last.
  EXPECT_EQ(SenseVoiceEngine::row_ids(view, 7), (std::vector<std::uint32_t>{1, 1, 0}));
  // A length above the 7 rows present is cut to 7, so a wrong length from the model cannot lead
  // past the data.
  EXPECT_EQ(SenseVoiceEngine::row_ids(view, 100), (std::vector<std::uint32_t>{1, 1, 0}));
  EXPECT_EQ(SenseVoiceEngine::row_ids(view, 5), (std::vector<std::uint32_t>{1}));
  // Length 4 covers just the prompt. Zero and negative lengths must be caught before any unsigned
  // subtraction, where they would wrap to a huge count.
  for (const int lens : {4, 0, -3}) EXPECT_TRUE(SenseVoiceEngine::row_ids(view, lens).empty()) << lens;
}

// Rows as wide as a real vocabulary are scanned in lanes; the answer must
// still be the first largest score wherever it lies (lanes or the tail).
TEST(SenseVoiceDecodingTest, RowIdsPickTheFirstLargestScoreOfWideRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // 32 scores fall in the lanes, ids 0 to 31, and the tail holds ids 32 to 36. The cases below put
  // the maximum, ties and NaN on both sides of that border.
  constexpr std::size_t kWidth = 37;  // two lanes' worth and a tail of 5
  struct Case {
    std::vector<std::pair<std::size_t, float>> set;  // on a row of zeros
    std::uint32_t id;
  };
  // In the last case id 0 is lowered to -1, so the largest value is zero. Id 1 holds -0.0 and the
  // rest +0.0; they compare equal, and the first of them, id 1, must win.
  for (const auto& c : std::vector<Case>{
           {{{20, 3.0F}}, 20},
           {{{35, 3.0F}}, 35},                         // in the tail
           {{{20, 3.0F}, {3, 3.0F}}, 3},               // equal maxima in other lanes: the lowest id
           {{{36, 3.0F}, {19, 3.0F}}, 19},
           {{{5, nan}, {6, 2.0F}, {33, nan}}, 6},      // NaN is never chosen
           {{{7, inf}, {30, inf}}, 7},
           {{{0, -1.0F}, {1, -0.0F}}, 1},              // zeros of either sign are equal
       }) {
    std::vector<float> data(5 * kWidth, 0.0F);
    // The four rows before this one are the prompt and stay zero, so exactly one id comes back.
    for (const auto& [at, value] : c.set) data[4 * kWidth + at] = value;
    const asr::Logits3View view{data, {1, 5, kWidth}};
    EXPECT_EQ(SenseVoiceEngine::row_ids(view, 5), (std::vector<std::uint32_t>{c.id})) << c.id;
  }
  // No score exceeds minus infinity and the single NaN must not win, so the scan has to fall back
  // to id 0 and not to the NaN's position 30.
  std::vector<float> low(5 * kWidth, -inf);
  low[4 * kWidth + 30] = nan;
  EXPECT_EQ(SenseVoiceEngine::row_ids(asr::Logits3View{low, {1, 5, kWidth}}, 5), (std::vector<std::uint32_t>{0}));
}

// ---- broken outputs ---------------------------------------------------------

// A generated directory whose model.onnx is replaced by a fault model.
AsrModelPaths with_fault_model(const char* kind, const std::string& fault) {
  const auto dir = copy_model_dir(kind, fault);
  // The copied directory already has a model.onnx, and copy_file would fail on it without
  // overwrite_existing.
  fs::copy_file(fs::path(PMX_ASR_FAULT_MODELS_DIR) / (fault + ".onnx"), dir / "model.onnx",
                fs::copy_options::overwrite_existing);
  return AsrModelPaths::from_dir(dir);
}

TEST(AsrEngineOutputsTest, BrokenOutputsAreExtractionErrorsNotReads) {
  struct Case {
    const char* kind;
    const char* fault;
    std::string message;  // exact, or a prefix when ending in ": "
  };
  for (const auto& c : std::vector<Case>{
           {"paraformer_zh", "para_empty_token_num", "提取 token_num 失败: empty tensor"},
           {"paraformer_zh", "para_empty_vocab", "提取 logits 失败: empty vocabulary axis"},
           {"paraformer_zh", "para_rank2", "logits 维度错误: [3, 10]"},
           {"paraformer_zh", "para_float_token_num", "提取 token_num 失败: "},
           {"sensevoice", "sv_empty_lens", "提取 encoder_out_lens 失败: empty tensor"},
           {"sensevoice", "sv_empty_vocab", "提取 ctc_logits 失败: empty vocabulary axis"},
           {"sensevoice", "sv_rank2", "ctc_logits 维度错误: [8, 22]"},
       }) {
    const auto paths = with_fault_model(c.kind, c.fault);
    auto engine = DefaultAsrEngineFactory().create_asr(
        std::string_view(c.kind) == "sensevoice" ? AsrEngineType::Kind::SenseVoice
                                                 : AsrEngineType::Kind::ParaformerChinese,
        paths, false);
    // Creation must succeed: the shape and type of the outputs are checked after a run, not on
    // loading.
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    auto result = (*engine)->recognize(tone(16000), TranscribeLanguage::Zh);
    ASSERT_FALSE(result.has_value()) << c.fault;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
      // The prefix alone is not enough; some detail about the wrong type must follow it.
      EXPECT_GT(result.error().message.size(), c.message.size());
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.fault;
    }
    // A broken model must not be taken for audio without speech.
    EXPECT_FALSE(result.error().no_speech);
  }
}

TEST(AsrEngineOutputsTest, ContextualEngineFeedsTheEncodersNoBiasRow) {
  // The probe model predicts no tokens unless bias_embed is [1, 1, 512] and
  // equals the synthetic encoder's output for the "<s>" row, (k+1)/512. The
  // encoders: as published ([N, 10] -> time-major [10, N, 512], whose later
  // positions differ), a dynamic length ([N, L] -> [L, N, 512]) and a
  // declared batch-major output ([N, L] -> [N, 512]); "" keeps the first.
  const fs::path faults(PMX_ASR_FAULT_MODELS_DIR);
  for (const char* encoder : {"", "ctx_eb_dynamic.onnx", "ctx_eb_batch_major.onnx"}) {
    // The same name is used in each round. The helper deletes the old directory first, so an
    // encoder from the round before cannot stay behind.
    const auto dir = copy_model_dir("paraformer_contextual", "bias_probe");
    fs::copy_file(faults / "ctx_bias_probe.onnx", dir / "model.onnx", fs::copy_options::overwrite_existing);
    if (*encoder != '\0') fs::copy_file(faults / encoder, dir / "model_eb.onnx", fs::copy_options::overwrite_existing);
    auto engine = ParaformerContextualEngine::create(AsrModelPaths::contextual_paraformer_from_dir(dir));
    ASSERT_TRUE(engine.has_value()) << encoder << ": " << engine.error();
    // A wrong bias row would leave no tokens, so recognize would return an error and value() would
    // throw. The second call shows that the first did not use up or alter the stored row.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(engine->recognize(tone(16000), TranscribeLanguage::Zh).value(), "你 好 世 界") << encoder;
  }
}

// ---- factory and sharing ----------------------------------------------------

TEST(DefaultAsrEngineFactoryTest, KindsAndResources) {
  const DefaultAsrEngineFactory factory;
  const auto sv_paths = paths_of("sensevoice");
  auto custom = factory.create_asr(AsrEngineType::custom("whisper"), sv_paths, false);
  EXPECT_EQ(custom.error(),
            TranscribeCoreError::from("DefaultAsrEngineFactory does not know custom ASR engine type: whisper"));
  const auto mismatch = TranscribeCoreError::from("ASR engine type and model resources do not match");
  // The resource must be of the form that the kind needs, and here a single model file stands
  // where a set of paths is expected. Neither file has to exist, because the mismatch is found
  // before a file is opened.
  EXPECT_EQ(factory.create_asr(AsrEngineType::Kind::SenseVoice, AsrModelFile{"/m/model.onnx"}, false).error(), mismatch);
  EXPECT_EQ(factory.create_asr(AsrEngineType::Kind::ParaformerChinese, AsrModelFile{"/m/x.onnx"}, true).error(),
            mismatch);
  // An unsupported kind gets the mismatch error even with usable paths, not a message of its own.
  EXPECT_EQ(factory.create_asr(AsrEngineType::Kind::Unsupported, sv_paths, false).error(), mismatch);

  auto sv = factory.create_asr(AsrEngineType::Kind::SenseVoice, sv_paths, false);
  ASSERT_TRUE(sv.has_value()) << sv.error().message;
  EXPECT_EQ((*sv)->engine_type(), AsrEngineType::Kind::SenseVoice);
  EXPECT_EQ((*sv)->max_input_samples(), std::optional<std::size_t>(400000));
  ASSERT_NE((*sv)->timed(), nullptr);

  struct Built {
    AsrEngineType::Kind kind;
    AsrModelPaths paths;
  };
  for (const auto& b : std::vector<Built>{
           {AsrEngineType::Kind::ParaformerChinese, paths_of("paraformer_zh")},
           {AsrEngineType::Kind::ParaformerEnglish, paths_of("paraformer_en")},
           {AsrEngineType::Kind::ParaformerContextual,
            AsrModelPaths::contextual_paraformer_from_dir(test::models_dir() / "paraformer_contextual")}}) {
    auto engine = factory.create_asr(b.kind, b.paths, false);
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    EXPECT_EQ((*engine)->engine_type(), b.kind);
  }
  // A constructor's error is passed on unchanged.
  auto missing = factory.create_asr(AsrEngineType::Kind::SenseVoice, AsrModelPaths::from_dir("/nonexistent/sv"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("读取 config.yaml 失败: ")) << missing.error().message;
  EXPECT_FALSE(missing.error().no_speech);
}

TEST(AsrEngineSharingTest, TwoThreadsOnOneEngineGetTheirOwnResults) {
  const DefaultAsrEngineFactory factory;
  auto sv = factory.create_asr(AsrEngineType::Kind::SenseVoice, paths_of("sensevoice"), false).value();
  auto zh = factory.create_asr(AsrEngineType::Kind::ParaformerChinese, paths_of("paraformer_zh"), false).value();
  const auto audio = tone(16000);
  // Both threads add to this counter, so it must be atomic.
  std::atomic<int> wrong{0};
  const auto worker = [&](TranscribeLanguage language, std::string expected) {
    for (int i = 0; i < 20; ++i) {
      // value_or turns an error into a mismatch. value() would throw instead, and an exception
      // leaving a thread function ends the whole process.
      if (sv->recognize(audio, language).value_or("?") != expected) ++wrong;
      if (zh->recognize(audio, language).value_or("?") != "你 好 世 界") ++wrong;
    }
  };
  // The threads use different languages on the same SenseVoice engine, so an input or result
  // shared between calls would show up as the other thread's text.
  std::thread a(worker, TranscribeLanguage::Zh, "你好");
  std::thread b(worker, TranscribeLanguage::En, "hello world");
  // Both joins must come before the counter is read and before the engines and audio, which the
  // worker captures by reference, go out of scope.
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pmx::transcribe_core
