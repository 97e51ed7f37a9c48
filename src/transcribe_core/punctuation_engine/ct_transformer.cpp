/*
 * Runs a punctuation model over word ids and wraps it as an engine. create loads the token list,
 * the mark list and the ONNX session in that order and stops at the first failure, so it returns
 * an engine only with all three in place. A punctuate call hands the text to
 * punctuation::add_punctuation, which calls back into run_inference once per batch; there infer
 * builds the tensors, runs the session and reduces the scores to one class id per position.
 * Failures travel as strings and become TranscribeCoreError in punctuate and in the factory.
 */
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>  // names print as ["a", "b"]

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "transcribe_core/model/tokens.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/punctuation_engine/punc_config.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::punctuation_engine::ct_transformer";
constexpr int kIntraOpThreads = 2;

std::expected<std::vector<std::uint64_t>, std::string> infer(onnx::Session& session,
                                                             const std::vector<std::string>& input_names,
                                                             const std::vector<std::string>& output_names,
                                                             std::span<const std::int32_t> ids) {
  std::vector<std::int32_t> text;
  try {
    text.assign(ids.begin(), ids.end());
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("创建 text array 失败: {}", e.what()));
  }
  const auto n = static_cast<std::int64_t>(ids.size());
  // Names are used by position below: the first two inputs and the first output, so the counts
  // must be known before any indexing.
  if (input_names.size() < 2 || output_names.empty()) {
    return std::unexpected(fmt::format("标点模型推理失败: the model has {} inputs and {} outputs, expected 2 and 1",
                                       input_names.size(), output_names.size()));
  }
  onnx::Inputs inputs;
  // One row of n ids; text is moved in, so inputs owns the memory the tensor uses during the run.
  if (auto added = inputs.add_i32(input_names[0], std::move(text), {1, n}); !added)
    return std::unexpected(fmt::format("创建 text tensor 失败: {}", added.error()));
  if (auto added = inputs.add_i32(input_names[1], {static_cast<std::int32_t>(n)}, {1}); !added)
    return std::unexpected(fmt::format("创建 len tensor 失败: {}", added.error()));

  const std::string& output_name = output_names[0];
  auto outputs = session.run(inputs, {output_name});
  if (!outputs) return std::unexpected(fmt::format("标点模型推理失败: {}", outputs.error()));
  // Asking for rank 3 makes shape[1] and shape[2] exist for the reads below.
  auto logits = outputs->f32(output_name, 3);
  if (!logits) {
    if (logits.error().kind == onnx::OutputError::Kind::Rank)
      return std::unexpected(fmt::format("punc_logits 维度错误: {}", logits.error().detail));
    return std::unexpected(fmt::format("提取 {} 失败: {}", output_name, logits.error().detail));
  }
  const auto positions = static_cast<std::size_t>(logits->shape[1]);
  const auto classes = static_cast<std::size_t>(logits->shape[2]);
  // Keeps each subspan below inside the data. Shape [1, 20, 6] needs 120 values, and position 3
  // then reads values 18 to 23.
  if (logits->data.size() < positions * classes) {
    return std::unexpected(fmt::format("转换 logits 失败: shape {} holds {} values, need {}", logits->shape_text(),
                                       logits->data.size(), positions * classes));
  }
  std::vector<std::uint64_t> predicted;
  predicted.reserve(positions);
  for (std::size_t t = 0; t < positions; ++t)
    predicted.push_back(punctuation::best_class(logits->data.subspan(t * classes, classes)));
  return predicted;
}

}  // namespace

// The names are read through the session_ member because the session parameter is empty after the
// move. Members are initialised in the order the class declares them, so session_ must come before
// both name lists there. session must not be null.
CtTransformerPunctuationEngine::CtTransformerPunctuationEngine(Loaded, punctuation::Vocabulary vocabulary,
                                                               punctuation::PunctuationTable table,
                                                               std::shared_ptr<onnx::Session> session)
    : vocabulary_(std::move(vocabulary)),
      table_(std::move(table)),
      session_(std::move(session)),
      input_names_(session_->input_names()),
      output_names_(session_->output_names()) {}

std::expected<std::shared_ptr<CtTransformerPunctuationEngine>, std::string> CtTransformerPunctuationEngine::create(
    PunctuationModelPaths paths) {
  log::info(kTarget, "==================== 初始化标点符号引擎 ====================");
  auto tokens = load_tokens(paths.tokens_path);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  punctuation::Vocabulary vocabulary;
  // A token's id is its index in the list. For tokens a, b, a the map ends with a = 2 and b = 1,
  // so the vocabulary can be smaller than the list.
  for (std::size_t i = 0; i < tokens->size(); ++i)
    vocabulary.insert_or_assign(std::move((*tokens)[i]), static_cast<std::int32_t>(i));
  log::info(kTarget, "字符词表大小: {}", vocabulary.size());

  log::info(kTarget, "加载标点配置文件: {:?}", paths.config_path.string());
  auto config_text = read_utf8_file(paths.config_path);
  if (!config_text) return std::unexpected(fmt::format("读取 config.yaml 失败: {}", config_text.error()));
  auto punc_list = punctuation::parse_punc_list(*config_text);
  if (!punc_list) return std::unexpected(fmt::format("解析 config.yaml 失败: {}", punc_list.error()));
  // Logged before the next line moves the list away.
  log::emit(log::Level::Trace, kTarget, "标点列表: {}", *punc_list);
  punctuation::PunctuationTable table(std::move(*punc_list));
  log::info(kTarget, "标点类别数: {}", table.size());

  std::error_code ec;
  // The error_code form reports failure without throwing; a status that cannot be read gets the
  // same message as a missing file.
  const auto status = std::filesystem::status(paths.model_path, ec);
  if (ec || !std::filesystem::exists(status))
    return std::unexpected(fmt::format("标点模型文件不存在: {:?}", paths.model_path.string()));

  log::info(kTarget, "加载 ONNX 模型: {}", paths.model_path.string());
  auto session = onnx::Session::open(paths.model_path, {.intra_op_threads = kIntraOpThreads});
  if (!session) {
    return std::unexpected(session.error().format("创建 Session Builder 失败: {}", "设置线程数失败: {}",
                                                  "加载标点模型失败: {}"));
  }
  log::info(kTarget, "模型输入名称: {}", (*session)->input_names());
  log::info(kTarget, "模型输出名称: {}", (*session)->output_names());

  // Comes after the name logging, since the session pointer is moved into the engine.
  auto engine = std::make_shared<CtTransformerPunctuationEngine>(Loaded{}, std::move(vocabulary), std::move(table),
                                                                 std::move(*session));
  log::info(kTarget, "✅ 标点引擎初始化成功");
  return engine;
}

std::expected<std::vector<std::uint64_t>, std::string> CtTransformerPunctuationEngine::run_inference(
    std::span<const std::int32_t> ids) const {
  // Anything the runtime throws is this inference's failure, not the caller's.
  try {
    return infer(*session_, input_names_, output_names_, ids);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("标点推理任务失败: {}", e.what()));
  }
}

// Capturing this is enough, as the callback is used only while the call runs and is not kept.
std::expected<std::string, std::string> CtTransformerPunctuationEngine::add_punctuation(std::string_view text) const {
  return punctuation::add_punctuation(text, vocabulary_, table_,
                                      [this](std::span<const std::int32_t> ids) { return run_inference(ids); });
}

std::expected<std::string, TranscribeCoreError> CtTransformerPunctuationEngine::punctuate(std::string_view text) const {
  auto result = add_punctuation(text);
  if (!result) return std::unexpected(TranscribeCoreError::from(result.error()));
  return std::move(*result);
}

std::expected<std::shared_ptr<PunctuationEngine>, TranscribeCoreError>
DefaultPunctuationEngineFactory::create_punctuation(PunctuationModelPaths paths) const {
  auto engine = CtTransformerPunctuationEngine::create(std::move(paths));
  if (!engine) return std::unexpected(TranscribeCoreError::from(engine.error()));
  // Moves ownership into a pointer to the base type; the engine itself is neither copied nor
  // rebuilt.
  return std::shared_ptr<PunctuationEngine>(std::move(*engine));
}

}  // namespace pmx::transcribe_core
