// The CT-Transformer engine on the kit's word→mark model: loading, batching as
// seen by the model, and the finished text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

namespace fs = std::filesystem;

// The log target of the engine, used to pick its own lines out of everything captured.
constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::punctuation_engine::ct_transformer";

// The kit's punc model: 你 nothing, 好 "，", 界 "。", 吗 "？", world "，", you "？".
class PunctuationEngineTest : public ::testing::Test {
 protected:
  // Each test works on its own copy of the model directory, so it can overwrite or remove files
  // without touching the kit or other tests.
  void SetUp() override { fs::copy(test::models_dir() / "punc", dir_, fs::copy_options::recursive); }

  PunctuationModelPaths paths() const { return PunctuationModelPaths::from_dir(dir_); }
  // The temporary stream replaces the old content and closes at the end of the statement, so the
  // file is complete before a load reads it.
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

  // Records a failure and returns null, because ASSERT can't be used in a function that returns a
  // value. Callers must check the pointer before using it.
  std::shared_ptr<CtTransformerPunctuationEngine> load() const {
    auto engine = CtTransformerPunctuationEngine::create(paths());
    if (!engine) ADD_FAILURE() << engine.error();
    return engine.value_or(nullptr);
  }

  pmx::test::ScratchDir dir_{"punc"};
};

// Runs the engine's own batching while recording what each inference gets;
// `short_call` (counted from 1) makes that inference answer one class too few.
struct Recorder {
  // Held by reference, so the engine must outlive the recorder.
  const CtTransformerPunctuationEngine& engine;
  // 0 turns this off: the call count is at least 1 by the time it is compared.
  int short_call = 0;
  std::vector<std::vector<std::int32_t>> calls;

  std::expected<std::vector<std::uint64_t>, std::string> operator()(std::span<const std::int32_t> ids) {
    // Recorded before the inference runs, so `calls.size()` is already the number of the current
    // call when `short_call` is checked.
    calls.emplace_back(ids.begin(), ids.end());
    auto out = engine.run_inference(ids);
    if (out && static_cast<int>(calls.size()) == short_call) out->pop_back();
    return out;
  }
  // Uses the engine's vocabulary and table with this object as the inference. `std::ref` is needed
  // so that the calls are recorded here and not in a copy.
  std::expected<std::string, std::string> run(std::string_view text) {
    return punctuation::add_punctuation(text, engine.vocabulary(), engine.table(), std::ref(*this));
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& c : calls) out.push_back(c.size());
    return out;
  }
};

// Builds the unmarked stretches of the expected texts.
std::string repeat(std::string_view word, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += word;
  return out;
}

// n words of 你 with `marked` words replaced (index → word).
std::string chinese(std::size_t n, std::initializer_list<std::pair<std::size_t, const char*>> marked) {
  std::vector<std::string> words(n, "你");
  // Each index must be below `n`. A replacement may hold a word together with its mark, such as
  // "界。", so the same helper builds inputs and expected outputs.
  for (const auto& [i, w] : marked) words[i] = w;
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

TEST_F(PunctuationEngineTest, PunctuatesWholeTexts) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  // In "你好世界" the model marks 好 with "，" and 界 with "。". In "how are you 吗 hello" the same
  // question mark is ASCII after "you" and full-width after 吗, and the closing period is added
  // because "hello" has no mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", "   "},
      {"你好世界", "你好，世界。"},
      {"how are you", "how are you?"},
      {"hello world", "hello world."},          // a final "," becomes "."
      {"hello world 你好", "hello world, 你好。"},  // the mark of the word it follows
      {"你 好 世 界", "你好，世界。"},
      {"你好！", "你好，！。"},  // an unknown mark keeps "_" and the text gets its ending
      {"how are you 吗 hello", "how are you? 吗？hello."},
      {"How are YOU", "How are YOU?"},  // looked up in lower case, written as given
  };
  for (const auto& [text, punctuated] : cases) EXPECT_EQ(engine->punctuate(text).value(), punctuated) << text;
}

TEST_F(PunctuationEngineTest, UnknownWordsAreFedAsUnk) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  Recorder rec{*engine};
  // The unknown word is written as it was given. The spaces around it go because its neighbours
  // are Chinese.
  EXPECT_EQ(rec.run("你 xyz 界"), "你xyz界。");
  ASSERT_EQ(rec.calls.size(), 1U);
  // 你 has id 1, "xyz" falls back to 0 and 界 has id 4.
  EXPECT_EQ(rec.calls[0], (std::vector<std::int32_t>{1, 0, 4}));
}

TEST_F(PunctuationEngineTest, FullStopCarriesTheRestIntoTheNextInference) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  Recorder rec{*engine};
  // The first batch is words 0 to 19. 界 at index 12 closes a sentence of 13 words, leaving 7, and
  // with the last 10 words the second inference gets 17.
  const std::string text = chinese(30, {{12, "界"}});
  EXPECT_EQ(rec.run(text), chinese(13, {{12, "界"}}) + "。" + repeat("你", 17) + "。");
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{20, 17}));
  // The second inference sees the 7 carried words first.
  EXPECT_EQ(std::vector<std::int32_t>(rec.calls[1].begin(), rec.calls[1].begin() + 7), std::vector<std::int32_t>(7, 1));
}

TEST_F(PunctuationEngineTest, OnlyInnerPositionsOfABatchAreBoundaries) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  // A full stop after word k of the first of two batches (25 words).
  const std::vector<std::pair<std::size_t, std::size_t>> second_inference = {
      {20, 25}, {19, 6}, {3, 22}, {2, 25}, {1, 25}};
  for (const auto& [k, size] : second_inference) {
    Recorder rec{*engine};
    const std::string text = chinese(25, {{k - 1, "界"}});
    const auto out = rec.run(text);
    ASSERT_TRUE(out);
    EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{20, size})) << "full stop after word " << k;
    // The text is the same whether or not a cut was made, because waiting words are predicted
    // again and get their mark in the last inference.
    EXPECT_EQ(*out, chinese(k, {{k - 1, "界"}}) + "。" + repeat("你", 25 - k) + "。") << k;
  }
}

TEST_F(PunctuationEngineTest, CommaCutsOnlyAboveTwoHundredPendingWords) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  {  // Exactly 200 pending words with commas: all of them wait.
    Recorder rec{*engine};
    // A comma cuts only when more than 200 words are pending. The tenth inference holds exactly
    // 200, so it does not cut, and the last 5 words bring the total to 205.
    const auto out = rec.run(chinese(205, {{40, "好"}, {150, "好"}}));
    ASSERT_TRUE(out);
    std::vector<std::size_t> expected;
    for (std::size_t n = 20; n <= 200; n += 20) expected.push_back(n);
    expected.push_back(205);
    EXPECT_EQ(rec.sizes(), expected);
    // Both commas still reach the text, since the last inference writes out all of its words with
    // their marks.
    EXPECT_EQ(*out, chinese(205, {{40, "好，"}, {150, "好，"}}) + "。");
  }
  {  // A full stop after word 19 leaves one word waiting, so the eleventh
     // inference holds 201 words and is cut after its last comma (index 149),
     // keeping 51 words for the last one.
    Recorder rec{*engine};
    // Positions are written as 19 plus an index because the first cut removes 19 words. The comma
    // at 19 + 149 is therefore index 149 of the eleventh inference.
    const auto out = rec.run(chinese(225, {{18, "界"}, {19 + 40, "好"}, {19 + 149, "好"}}));
    ASSERT_TRUE(out);
    std::vector<std::size_t> expected = {20};
    // Inferences two to eleven start from the one leftover word and grow by 20 each time: 21, 41
    // and so on up to 201.
    for (std::size_t n = 21; n <= 201; n += 20) expected.push_back(n);
    // The cut takes 150 of the 201 words, leaving 51, and the final batch adds 5 for a total of
    // 56.
    expected.push_back(51 + 5);
    EXPECT_EQ(rec.sizes(), expected);
    // The forced cut ends its sentence with a full stop, not a comma.
    EXPECT_EQ(*out, chinese(225, {{18, "界。"}, {19 + 40, "好，"}, {19 + 149, "好。"}}) + "。");
  }
}

TEST_F(PunctuationEngineTest, EmptyPunctuationListStillEndsWithAFullStop) {
  // The file stays valid and only the list is empty, so loading succeeds but no class maps to a
  // mark.
  write("config.yaml", "model_conf:\n  punc_list: []\n");
  const auto engine = load();
  ASSERT_TRUE(engine);
  Recorder rec{*engine};
  const std::string text = chinese(45, {{5, "界"}, {30, "好"}});
  EXPECT_EQ(rec.run(text), text + "。");
  // Without marks no boundary is found, so each inference repeats all earlier words: 20, then 40,
  // then 45.
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{20, 40, 45}));
}

// The model answered with a different number of classes than words: every
// word must still reach the text.
TEST_F(PunctuationEngineTest, CountMismatchKeepsEveryWord) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  // 45 words make three batches. 界 at index 5 is the only inner full stop, and 吗 is the very last
  // word.
  const std::string text = chinese(45, {{5, "界"}, {44, "吗"}});
  struct Case {
    const char* name;
    int short_call;
    std::vector<std::size_t> sizes;
    std::string punctuated;
  };
  // In the first case the short answer is skipped and 20 words wait. The second inference gets 40
  // and cuts after 界, leaving 34, and the last gets 34 + 5 = 39. In the second case the cut comes
  // at once and leaves 14, giving 34 and then 39. The short last answer means 吗 gets no "？", only
  // the closing "。".
  const std::vector<Case> cases = {
      // The first batch's words wait and are predicted again with the second.
      {"first batch", 1, {20, 40, 39}, chinese(45, {{5, "界。"}, {44, "吗？"}})},
      // The last batch's words come out without marks.
      {"last batch", 3, {20, 34, 39}, chinese(45, {{5, "界。"}, {44, "吗"}}) + "。"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a warning from the case before can't satisfy the check.
    test::LogCapture logs;
    Recorder rec{*engine, c.short_call};
    EXPECT_EQ(rec.run(text), c.punctuated) << c.name;
    EXPECT_EQ(rec.sizes(), c.sizes) << c.name;
    // `short_call` counts from 1, hence the - 1 on the index. The logged mark count is one below
    // the word count: 19 against 20 in the first case and 38 against 39 in the last.
    EXPECT_TRUE(logs.contains(fmt::format("标点数量({})与词数({})不一致，跳过此批次", c.sizes[c.short_call - 1] - 1,
                                          c.sizes[c.short_call - 1])))
        << c.name;
  }
}

TEST_F(PunctuationEngineTest, TranscriptTextStaysOutOfLogsAboveDebug) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  // The level is lowered so that messages below Info are captured too; otherwise the final check
  // would have nothing to find.
  log::set_min_level(log::Level::Trace);
  test::LogCapture logs;
  // The short first answer also sends the run through its count mismatch warning, so that message
  // is checked for text as well.
  Recorder rec{*engine, 1};
  const auto out = rec.run(chinese(30, {{12, "界"}, {25, "世"}}) + " hello");
  // Put back before the assertion, which would leave the function on failure and keep the lower
  // level for later tests.
  log::set_min_level(log::Level::Info);
  ASSERT_TRUE(out);
  bool traced = false;
  for (const auto& r : logs.records()) {
    // 世 and "hello" serve as markers: they occur in the input, so finding either in a message
    // means that transcript text was logged.
    const bool has_text = r.message.find("世") != std::string::npos || r.message.find("hello") != std::string::npos;
    if (r.level >= log::Level::Info) {
      EXPECT_FALSE(has_text) << r.message;
    }
    traced = traced || has_text;
  }
  EXPECT_TRUE(traced);  // the check above saw the text where it is allowed
}

TEST_F(PunctuationEngineTest, LoadingLogsEachStep) {
  test::LogCapture logs;
  // The engine itself is dropped at once, as only the lines logged while loading matter here.
  ASSERT_TRUE(load());
  std::vector<std::string> messages;
  for (const auto& r : logs.records())
    if (r.target == kTarget && r.level == log::Level::Info) messages.push_back(r.message);
  // The whole list is compared, so an extra, missing or reordered Info line from this target fails
  // the test.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "==================== 初始化标点符号引擎 ====================",
                          "字符词表大小: 11",
                          fmt::format("加载标点配置文件: \"{}\"", (dir_ / "config.yaml").string()),
                          "标点类别数: 6",
                          fmt::format("加载 ONNX 模型: {}", (dir_ / "model.onnx").string()),
                          "模型输入名称: [\"inputs\", \"text_lengths\"]",
                          "模型输出名称: [\"logits\"]",
                          "✅ 标点引擎初始化成功",
                      }));
}

TEST_F(PunctuationEngineTest, RepeatedTokenTakesItsLastPosition) {
  // 界 stands at positions 1 and 3. A word's id is its position, and the later one overwrites the
  // earlier.
  write("tokens.json", R"(["<unk>", "界", "好", "界"])");
  test::LogCapture logs;
  const auto engine = load();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->vocabulary().at("界"), 3);
  // The logged size counts distinct words, 3 here, not the 4 entries of the list.
  EXPECT_TRUE(logs.contains("字符词表大小: 3"));
}

TEST_F(PunctuationEngineTest, LoadFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name → content ("" removes)
    // Only the start of the message is compared, so a parser's own wording after it may vary.
    std::string prefix;
  };
  // A valid config, so that the case with a broken model gets past this step and fails at the
  // model.
  const std::string good_config = "model_conf:\n  punc_list: ['_', '。']\n";
  // The case that removes both files expects the tokens error, which fixes the order: tokens.json
  // is read before config.yaml.
  const std::vector<Case> cases = {
      {"tokens object", {{"tokens.json", R"({"a": 0})"}}, "解析 tokens.json 失败: "},
      {"tokens number", {{"tokens.json", R"(["a", 1])"}}, "解析 tokens.json 失败: "},
      {"tokens missing first", {{"tokens.json", ""}, {"config.yaml", ""}}, "读取 tokens.json 失败: "},
      {"config missing", {{"config.yaml", ""}}, "读取 config.yaml 失败: "},
      {"no model_conf", {{"config.yaml", "model: CTTransformer\n"}}, "解析 config.yaml 失败: missing field `model_conf`"},
      {"no punc_list", {{"config.yaml", "model_conf:\n  ignore_id: 0\n"}},
       "解析 config.yaml 失败: model_conf: missing field `punc_list`"},
      {"twice punc_list", {{"config.yaml", "model_conf:\n  punc_list: [a]\n  punc_list: [b]\n"}},
       "解析 config.yaml 失败: model_conf: duplicate field `punc_list`"},
      {"punc_list of maps", {{"config.yaml", "model_conf:\n  punc_list: [{a: 1}]\n"}}, "解析 config.yaml 失败: "},
      {"model not onnx", {{"config.yaml", good_config}, {"model.onnx", "not a model"}}, "加载标点模型失败: "},
  };
  for (const auto& c : cases) {
    // Restores what the previous case removed or overwrote, so each case starts from a complete
    // model directory with only its own changes.
    fs::copy(test::models_dir() / "punc", dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& [name, content] : c.files) {
      if (content.empty()) fs::remove(dir_ / name);
      else write(name, content);
    }
    // Calls `create` directly, because `load` would count the expected error as a test failure.
    const auto engine = CtTransformerPunctuationEngine::create(paths());
    ASSERT_FALSE(engine) << c.name;
    EXPECT_TRUE(engine.error().starts_with(c.prefix)) << c.name << ": " << engine.error();
  }
}

TEST_F(PunctuationEngineTest, MissingModelFailsBeforeAnySession) {
  fs::remove(dir_ / "model.onnx");
  test::LogCapture logs;
  const auto engine = CtTransformerPunctuationEngine::create(paths());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), fmt::format("标点模型文件不存在: \"{}\"", (dir_ / "model.onnx").string()));
  // The missing file is reported before the step that logs the model load is reached.
  EXPECT_FALSE(logs.contains("加载 ONNX 模型"));
}

TEST_F(PunctuationEngineTest, FactoryWrapsTheLoader) {
  // The factory takes the same paths but hands errors on as the core's error type, with the
  // loader's text as the message.
  const DefaultPunctuationEngineFactory factory;
  const auto engine = factory.create_punctuation(paths());
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->punctuate("你好世界").value(), "你好，世界。");

  // The second call has to read the directory again, so it sees that the file is gone.
  fs::remove(dir_ / "tokens.json");
  const auto failed = factory.create_punctuation(paths());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("读取 tokens.json 失败: "));
  // The flag must be false here, or a load failure would look the same as audio without speech.
  EXPECT_FALSE(failed.error().no_speech);
}

TEST_F(PunctuationEngineTest, InferenceFailureFailsTheCall) {
  // The detector's model takes float features, not word ids.
  fs::copy_file(test::models_dir() / "vad" / "model.onnx", dir_ / "model.onnx", fs::copy_options::overwrite_existing);
  // Loading succeeds even with the wrong model, since its inputs don't have to match until the
  // first inference, where the failure shows up as an error and not as text.
  const auto engine = load();
  ASSERT_TRUE(engine);
  const auto out = engine->punctuate("你好世界");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("标点模型推理失败: ")) << out.error().message;
  EXPECT_FALSE(out.error().no_speech);
}

TEST_F(PunctuationEngineTest, SharedEngineServesThreadsAtOnce) {
  const auto engine = load();
  ASSERT_TRUE(engine);
  const std::string text = chinese(70, {{12, "界"}, {33, "好"}, {50, "吗"}});
  // Computed on one thread before the others start, as the reference for all of them.
  const std::string expected = engine->punctuate(text).value();
  std::vector<std::string> results(4);
  {
    // The inner block makes the threads join when the vector is destroyed, before the results are
    // read.
    std::vector<std::jthread> threads;
    // Each thread captures a reference to its own element, so no two write to the same string. The
    // vector must not be resized while they run.
    for (auto& result : results)
      threads.emplace_back([&] {
        // A failed call becomes a text that can't equal the expected one, so the comparison below
        // catches it. Ten rounds give the threads more chance to overlap inside the shared engine.
        for (int i = 0; i < 10; ++i) result = engine->punctuate(text).value_or("failed");
      });
  }
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace pmx::transcribe_core
