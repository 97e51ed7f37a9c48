/*
 * Loads what the detector needs and runs its network. load reads the configuration, builds the
 * front end, opens the ONNX session and merges the configured decision values over the defaults,
 * stopping at the first failure. The resulting model is handed out as const and holds no stream
 * state: a caller starts from initial_vad_caches, passes its caches to run_inference_with_cache
 * and keeps the ones that come back for its next block.
 */
#include "transcribe_core/vad/fsmn_vad_model.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "transcribe_core/model/config_loader.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/vad/onnx_vad_network.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::vad_engine";
// One thread: the network runs once per 20 frames, and each call is too small
// to share; a second thread only adds wake-ups (bench/engine_threads_bench:
// 1.3-1.4x slower with 2, slower still with 4, on 8 cores and on 2).
constexpr int kIntraOpThreads = 1;

}  // namespace

// The data length must match the shape's product: 1 * 128 * 19 * 1 = 2432 zeros for each cache.
VadCaches initial_vad_caches() {
  VadCaches caches;
  for (auto& cache : caches) {
    cache.shape = {1, 128, 19, 1};
    cache.data.assign(128 * 19, 0.0F);
  }
  return caches;
}

FsmnVadModel::FsmnVadModel(FbankExtractor extractor, FeatureProcessor processor,
                           std::shared_ptr<const VadNetwork> network, VadDecisionParams params)
    : extractor_(std::move(extractor)), processor_(std::move(processor)), network_(std::move(network)),
      params_(std::move(params)) {}

std::expected<std::shared_ptr<const FsmnVadModel>, std::string> FsmnVadModel::load(const VadModelPaths& paths) {
  log::info(kTarget, "==================== 初始化 VAD 引擎 ====================");
  auto config = load_config(paths.config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  const FrontendConfig& front = config->frontend_conf;
  // Rate, mel count and dither follow the configuration; the Hamming window is fixed here.
  FbankExtractor extractor = FbankExtractor::with_dither_and_window(
      static_cast<float>(front.fs), front.n_mels, front.dither, FbankWindowType::Hamming);
  // lfr_m and lfr_n come from the same configuration as the extractor's values, so the rows match
  // what the configuration describes.
  auto processor = FeatureProcessor::create(paths.cmvn_path, front.lfr_m, front.lfr_n);
  if (!processor) return std::unexpected(std::move(processor.error()));

  // Checked before any session exists, so the message names the real cause.
  std::error_code ec;
  // The error_code overload does not throw on a file system error; such an error is reported like
  // a missing file.
  if (!std::filesystem::exists(paths.model_path, ec) || ec)
    return std::unexpected(fmt::format("VAD 模型文件不存在: {:?}", paths.model_path.string()));
  log::info(kTarget, "加载 VAD ONNX 模型: {:?}", paths.model_path.string());
  auto session = onnx::Session::open(paths.model_path, {.intra_op_threads = kIntraOpThreads});
  if (!session) {
    return std::unexpected(
        session.error().format("创建 Session Builder 失败: {}", "设置线程数失败: {}", "加载 VAD ONNX 模型失败: {}"));
  }

  // Starts from the defaults in VadDecisionParams, and a value absent from the configuration keeps
  // its default. Only these three can be overridden; the window and duration settings logged below
  // stay fixed.
  VadDecisionParams params;
  const ModelConfig& model = config->model_conf;
  // The ids are not compared with the network's classes here; the stream does that on the scores
  // it receives.
  if (model.sil_pdf_ids) params.sil_pdf_ids = *model.sil_pdf_ids;
  if (model.speech_noise_thres) params.speech_noise_thres = *model.speech_noise_thres;
  if (model.speech_2_noise_ratio) params.speech_2_noise_ratio = *model.speech_2_noise_ratio;

  log::info(kTarget, "VAD 配置参数 (FunASR 模式):");
  log::info(kTarget, "  - sil_pdf_ids: {}", params.sil_pdf_ids);
  log::info(kTarget, "  - speech_noise_thres: {}", params.speech_noise_thres);
  log::info(kTarget, "  - window_size: {}ms", params.window_ms);
  log::info(kTarget, "  - sil_to_speech: {}ms, speech_to_sil: {}ms", params.sil_to_speech_ms, params.speech_to_sil_ms);
  log::info(kTarget, "  - end_silence: {}ms, after {}ms speech: {}ms", kVadEndSilenceMs, kVadLongSpeechMs,
            kVadLongEndSilenceMs);
  log::info(kTarget, "✅ VAD 引擎初始化成功");

  // The session moves into the network object, which the model then owns through a shared pointer.
  return std::make_shared<const FsmnVadModel>(std::move(extractor), std::move(*processor),
                                              std::make_shared<const OnnxVadNetwork>(std::move(*session)),
                                              std::move(params));
}

std::expected<VadInference, std::string> FsmnVadModel::run_inference_with_cache(FeatureRows block,
                                                                               const VadCaches& caches) const {
  // A throw inside the runtime or an allocation failure ends this block only.
  try {
    // Failures reach the caller in one form, whether run returns an error or throws a
    // std::exception. The caches are const here, so the caller can go on from the same memory
    // after either.
    return network_->run(block, caches);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("推理任务失败: {}", e.what()));
  }
}

// Copies the front end and parameters into a new model; this one, and streams already using it,
// keep their network.
std::shared_ptr<const FsmnVadModel> FsmnVadModel::with_network(std::shared_ptr<const VadNetwork> network) const {
  return std::make_shared<const FsmnVadModel>(extractor_, processor_, std::move(network), params_);
}

}  // namespace pmx::transcribe_core
