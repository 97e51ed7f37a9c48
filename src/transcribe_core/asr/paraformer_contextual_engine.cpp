/*
 * Runs a Paraformer model that takes an extra bias vector beside the audio features. Creation
 * loads the front end, the word lists and two sessions, then runs the smaller encoder once to get
 * the vector for "no hot words" and stores it in the shared state. Recognition copies that vector
 * under its lock and passes it with the features to the common inference routine. The encoder
 * isn't run again per utterance.
 */
#include "transcribe_core/asr/paraformer_contextual_engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::asr::paraformer_contextual";
constexpr std::string_view kEngineName = "ParaformerContextualEngine";
// The sentence-start token, the one row the model was trained with when no
// hot word is given; id 1 in the published vocabularies.
constexpr std::string_view kNoBiasToken = "<s>";
constexpr std::int32_t kNoBiasDefaultId = 1;

// Ids are positions in the token list, so the id is looked up rather than assumed: if the token
// stands at position 3, 3 is returned. The default serves only lists that lack the token.
std::int32_t no_bias_token_id(const HotwordProcessor& hotwords) {
  const auto& vocabulary = hotwords.vocabulary();
  const auto found = vocabulary.find(std::string(kNoBiasToken));
  return found == vocabulary.end() ? kNoBiasDefaultId : static_cast<std::int32_t>(found->second);
}

}  // namespace

std::expected<std::array<float, ParaformerContextualEngine::kBiasDim>, std::string>
ParaformerContextualEngine::encode_no_bias(const onnx::Session& encoder, std::int32_t token_id) {
  const auto fail = [](std::string_view detail) { return std::unexpected(fmt::format("运行热词编码器失败: {}", detail)); };
  // The calls to front() below need at least one name, and front() on an empty container is
  // undefined.
  if (encoder.input_names().empty() || encoder.output_names().empty()) return fail("模型没有输入或输出");
  // Hot words go in as rows of ids [N, L]. The published export fixes L (its
  // rows are padded with 0 to 10 ids); an encoder with a dynamic length
  // takes the one id as it is.
  const auto& input_shape = encoder.input_shapes().front();
  if (input_shape.size() != 2) return fail(fmt::format("输入形状 {}", onnx::format_shape(input_shape)));
  // A positive declared length is fixed; zero or less is taken as dynamic. A declared [-1, 10]
  // with id 1 gives one row of 1 followed by nine zeros, shaped [1, 10]; a declared [-1, -1] gives
  // the single id, shaped [1, 1].
  const std::size_t length = input_shape[1] > 0 ? static_cast<std::size_t>(input_shape[1]) : 1;
  std::vector<std::int32_t> row(length, 0);
  // The length is at least 1, so the first element exists.
  row.front() = token_id;
  onnx::Inputs inputs;
  if (auto r = inputs.add_i32(encoder.input_names().front(), std::move(row), {1, static_cast<std::int64_t>(length)}); !r)
    return fail(r.error());
  auto outputs = encoder.run(inputs, {encoder.output_names().front()});
  if (!outputs) return fail(outputs.error());
  auto embed = outputs->f32(encoder.output_names().front());
  if (!embed) return fail(embed.error().detail);
  // The exported encoder's LSTM runs batch-second: [L, N, 512], and a row's
  // embedding is the one after its last id, here position 0. A batch-major
  // [N, 512] is taken only from a model that declares that shape. Either
  // way the wanted vector is the output's first 512 values.
  const std::size_t declared_rank = encoder.output_shapes().front().size();
  const auto& shape = embed->shape;
  // The declared and the actual rank must agree, because the numbers alone can't tell the layouts
  // apart. An output of [10, 1, 512] passes here when rank 3 is declared; [1, 512] passes only
  // when rank 2 is declared.
  const bool time_major = declared_rank == 3 && shape.size() == 3 && shape[0] >= 1 && shape[1] >= 1;
  const bool batch_major = declared_rank == 2 && shape.size() == 2 && shape[0] >= 1;
  // With the other dimensions at least 1 and the last one equal to kBiasDim, the output holds at
  // least 512 values, which the copy below relies on.
  if (!(time_major || batch_major) || shape.back() != static_cast<std::int64_t>(kBiasDim))
    return fail(fmt::format("输出形状 {}", embed->shape_text()));
  std::array<float, kBiasDim> bias{};
  std::copy_n(embed->data.begin(), kBiasDim, bias.begin());
  return bias;
}

// Steps run in a fixed order and the first failure is returned. The segmentation path is checked
// before any session opens, but the encoder path only after the main model has loaded, so with
// both models absent the main one is reported.
std::expected<ParaformerContextualEngine, std::string> ParaformerContextualEngine::create(const AsrModelPaths& paths) {
  auto front = asr::ParaformerFrontEnd::load(paths);
  if (!front) return std::unexpected(std::move(front.error()));
  if (!paths.extra) return std::unexpected(std::string("Contextual ASR 缺少 extra 路径配置"));
  const auto& extra = *paths.extra;
  if (!extra.seg_dict_path) return std::unexpected(std::string("Contextual ASR 缺少 seg_dict 路径"));
  auto hotwords = HotwordProcessor::create(paths.tokens_path, *extra.seg_dict_path);
  if (!hotwords) return std::unexpected(std::move(hotwords.error()));

  if (auto ok = asr::require_file(paths.model_path, "主模型文件不存在: {}"); !ok) return std::unexpected(ok.error());
  log::info(kTarget, "加载主模型: {}", paths.model_path.string());
  auto backbone = onnx::Session::open(paths.model_path,
                                      {.intra_op_threads = static_cast<int>(paraformer_intra_threads())});
  if (!backbone)
    return std::unexpected(backbone.error().format("创建 backbone Session 失败: {}", "设置线程数失败: {}",
                                                   "加载 backbone 模型失败: {}"));

  if (!extra.model_eb_path) return std::unexpected(std::string("Contextual ASR 缺少热词编码器路径"));
  if (auto ok = asr::require_file(*extra.model_eb_path, "热词编码器文件不存在: {}"); !ok)
    return std::unexpected(ok.error());
  log::info(kTarget, "加载热词编码器: {}", asr::quoted(*extra.model_eb_path));
  // One thread is enough for this session: creation runs it once, on a single short row.
  auto encoder = onnx::Session::open(*extra.model_eb_path, {.intra_op_threads = 1});
  if (!encoder)
    return std::unexpected(
        encoder.error().format("创建 eb Session 失败: {}", "设置线程数失败: {}", "加载热词编码器失败: {}"));
  log::info(kTarget, "热词编码器输入名称: {}", (*encoder)->input_names());
  log::info(kTarget, "热词编码器输出名称: {}", (*encoder)->output_names());
  log::info(kTarget, "✅ Paraformer Contextual 热词引擎初始化成功");

  // Has to run before the engine is built, since the word lists and the encoder are moved into it
  // right after. A failing encoder thus fails creation, not the first recognition.
  auto bias = encode_no_bias(**encoder, no_bias_token_id(*hotwords));
  if (!bias) return std::unexpected(std::move(bias.error()));

  // The constructor allocates the shared state behind a pointer. A mutex can't be moved, so
  // holding it directly would keep the engine from being returned by value.
  ParaformerContextualEngine engine(std::move(*front), std::move(*hotwords), std::move(*backbone),
                                    std::move(*encoder));
  // Written without bias_mutex because no other thread can reach the engine yet; once it has been
  // returned, writes need the lock.
  engine.shared_->bias_embed = *bias;
  log::debug(kTarget, "初始化时加载 {} 个热词", engine.shared_->hotword_list.size());
  return engine;
}

std::expected<std::string, TranscribeCoreError> ParaformerContextualEngine::recognize(
    const AudioBuffer& audio, TranscribeLanguage /*language*/) const {
  // The format and emptiness checks come first, so unusable audio costs neither feature extraction
  // nor a model run.
  if (auto ok = asr::check_engine_spec(kEngineName, audio); !ok) return std::unexpected(ok.error());
  if (audio.empty()) return std::unexpected(TranscribeCoreError::from("音频数据为空"));
  // A local copy keeps the lock short: it is released before the slow inference. The array also
  // has to outlive the call below, which receives it as a span.
  std::array<float, kBiasDim> bias{};
  {
    std::lock_guard lock(shared_->bias_mutex);
    bias = shared_->bias_embed;
  }
  log::emit(log::Level::Trace, kTarget, "使用缓存的 bias_embed, shape: (1, {})", kBiasDim);
  auto features = front_.features(audio);
  if (!features) return std::unexpected(features.error());
  return asr::run_paraformer(*backbone_, std::move(*features), bias, front_.decoder,
                             {.convert_logits = "转换 logits 失败: {}"});
}

}  // namespace pmx::transcribe_core
