/*
 * Carries one utterance through a Paraformer model, from samples to trimmed text. Loading builds
 * the feature extractor, the normaliser and the decoder from one configuration, so that they agree
 * with each other. At recognition time the features go into the session as tensors, and the
 * returned scores are checked for shape before the decoder reads them. Failures, thrown exceptions
 * from the inference step included, come back as error values.
 */
#include "transcribe_core/asr/paraformer_common.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "transcribe_core/asr_engine.hpp"
#include "transcribe_core/model/config_loader.hpp"

namespace pmx::transcribe_core::asr {

namespace {

// The format arrives as a parameter, so it needs fmt::runtime instead of the compile-time check.
// It may hold at most one {}, since a second one would make fmt throw.
TranscribeCoreError fail(std::string_view format, std::string_view detail) {
  return TranscribeCoreError::from(fmt::format(fmt::runtime(format), detail));
}

}  // namespace

// The configuration has to come first: it supplies the sample rate and mel count for the
// extractor, the stacking values for the processor and the predictor bias for the decoder.
std::expected<ParaformerFrontEnd, std::string> ParaformerFrontEnd::load(const AsrModelPaths& paths) {
  auto config = load_config(paths.config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto& fe = config->frontend_conf;
  auto fbank = FbankExtractor::with_dither_and_window(static_cast<float>(fe.fs), fe.n_mels, 0.0F,
                                                      FbankWindowType::Hamming);
  auto processor = FeatureProcessor::create(paths.cmvn_path, fe.lfr_m, fe.lfr_n);
  if (!processor) return std::unexpected(std::move(processor.error()));
  // A configuration without predictor_bias counts as a bias of 0.
  auto decoder = TokenDecoder::create(paths.tokens_path, config->model_conf.predictor_bias.value_or(0));
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  return ParaformerFrontEnd{std::move(fbank), std::move(*processor), std::move(*decoder)};
}

std::expected<FeatureMatrix, TranscribeCoreError> ParaformerFrontEnd::features(const AudioBuffer& audio) const {
  auto fbank_out = fbank.compute_owned(audio.samples());
  if (!fbank_out) return std::unexpected(TranscribeCoreError::from(fbank_out.error()));
  // The filter-bank matrix is handed over, not copied; it isn't needed after this step.
  return processor.process(std::move(*fbank_out));
}

std::expected<void, std::string> require_file(const std::filesystem::path& path, std::string_view format) {
  std::error_code ec;
  // The error_code overload doesn't throw. When the lookup itself fails, for instance on a
  // directory without access rights, it returns false, so that case is also reported as a missing
  // file.
  if (std::filesystem::exists(path, ec)) return {};
  return std::unexpected(fmt::format(fmt::runtime(format), quoted(path)));
}

std::expected<std::shared_ptr<onnx::Session>, std::string> open_recognition_model(const std::filesystem::path& path) {
  // Checked before opening, so a wrong path gets its own message with the quoted path instead of a
  // load error from the runtime.
  if (auto ok = require_file(path, "模型文件不存在: {}"); !ok) return std::unexpected(ok.error());
  auto session = onnx::Session::open(path, {.intra_op_threads = static_cast<int>(paraformer_intra_threads())});
  if (!session)
    return std::unexpected(
        session.error().format("创建 Session Builder 失败: {}", "设置线程数失败: {}", "加载 ONNX 模型失败: {}"));
  return std::move(*session);
}

// The features are consumed. The bias stays the caller's and must live through the call. An empty
// bias means the model has no such input.
std::expected<std::string, TranscribeCoreError> run_paraformer(const onnx::Session& session, FeatureMatrix features,
                                                               std::span<const float> bias,
                                                               const TokenDecoder& decoder,
                                                               const ParaformerRunMessages& messages) {
  // Declared outside the try because it is still needed after the tensors and outputs have gone
  // out of scope.
  std::string text;
  try {
    // Both sizes are read before take_data moves the values out of the matrix; they are needed
    // again for the tensor shape and the length input.
    const auto rows = static_cast<std::int64_t>(features.rows());
    const auto cols = static_cast<std::int64_t>(features.cols());
    onnx::Inputs inputs;
    if (auto r = inputs.add_f32("speech", std::move(features).take_data(), {1, rows, cols}); !r)
      return std::unexpected(fail("创建 feats tensor 失败: {}", r.error()));
    // The batch holds one utterance without padding, so its length is the full row count: 120 rows
    // give the shape [1, 120, cols] and the length 120.
    if (auto r = inputs.add_i32("speech_lengths", {static_cast<std::int32_t>(rows)}, {1}); !r)
      return std::unexpected(fail("创建 len tensor 失败: {}", r.error()));
    // A model without a bias_embed input gets none. A bias of 512 values goes in as [1, 1, 512].
    if (!bias.empty()) {
      if (auto r = inputs.add_f32_view("bias_embed", bias, {1, 1, static_cast<std::int64_t>(bias.size())}); !r)
        return std::unexpected(fail("创建 bias tensor 失败: {}", r.error()));
    }
    // The session's own lock serialises this run with every other caller.
    auto outputs = session.run(inputs, {"logits", "token_num"});
    if (!outputs) return std::unexpected(fail("ONNX 推理失败: {}", outputs.error()));

    auto logits = outputs->f32("logits", 3);
    if (!logits) {
      // A wrong number of dimensions gets its own message; every other extraction error, such as a
      // missing output, shares the second one.
      return std::unexpected(logits.error().kind == onnx::OutputError::Kind::Rank
                                 ? fail("logits 维度错误: {}", logits.error().detail)
                                 : fail("提取 logits 失败: {}", logits.error().detail));
    }
    // The view points into the outputs, so decoding has to finish before they leave this block.
    auto view = as_logits3(*logits);
    if (!view) return std::unexpected(fail(messages.convert_logits, view.error()));
    // A shape such as [0, 5, 10] with no elements passes as_logits3, since 0 equals 0. Row 0 would
    // then not exist for the decoder.
    if (view->batch() == 0) return std::unexpected(fail("提取 logits 失败: {}", "no batch row"));
    // Likewise, [1, 5, 0] passes the size check but leaves no score to choose a token from.
    if (view->vocab() == 0) return std::unexpected(fail("提取 logits 失败: {}", "empty vocabulary axis"));
    auto token_num = outputs->i32("token_num");
    if (!token_num) return std::unexpected(fail("提取 token_num 失败: {}", token_num.error().detail));
    // The first element is read below, so there has to be one.
    if (token_num->data.empty()) return std::unexpected(fail("提取 token_num 失败: {}", "empty tensor"));

    // A negative count means no tokens rather than a huge limit.
    const auto count = static_cast<std::uint64_t>(std::max(token_num->data[0], 0));
    // Decoding reads the runtime's buffer directly: no copy of the scores.
    text = decoder.decode(*view, count);
  } catch (const std::exception& e) {
    // Gives the caller the same kind of error value as the other failures instead of letting the
    // exception leave this function.
    return std::unexpected(fail("推理任务失败: {}", e.what()));
  }
  // Trimming comes before the emptiness test, so a result made of blanks alone counts as no
  // recognised text.
  const auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::unexpected(TranscribeCoreError::from("未识别到有效文本"));
  return std::string(trimmed);
}

}  // namespace pmx::transcribe_core::asr
