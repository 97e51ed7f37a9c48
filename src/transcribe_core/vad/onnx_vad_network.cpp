/*
 * Feeds one block of feature rows and the four memory tensors to the ONNX session and copies the
 * results into plain vectors. Inputs are views of the caller's memory, which must stay alive and
 * unchanged until the session returns. Each failure comes back as text naming the tensor or step
 * concerned.
 */
#include "transcribe_core/vad/onnx_vad_network.hpp"

#include <fmt/format.h>

#include <string_view>

namespace pmx::transcribe_core {

namespace {

// Position ties these two lists together: out_cache i of one block becomes in_cache i of the next.
constexpr std::array<std::string_view, 4> kInCaches{"in_cache0", "in_cache1", "in_cache2", "in_cache3"};
constexpr std::array<std::string_view, 4> kOutCaches{"out_cache0", "out_cache1", "out_cache2", "out_cache3"};

// A negative dimension would become a huge size when cast, so zero and below give 0, which the
// stream treats as no frames.
std::size_t dim(std::int64_t d) { return d > 0 ? static_cast<std::size_t>(d) : 0; }

}  // namespace

// A wrong number of dimensions gets its own message, apart from other extraction failures. An
// error on a late cache discards the whole result, so a caller never sees scores with partial
// memory.
std::expected<VadInference, std::string> read_vad_outputs(const onnx::Outputs& outputs) {
  VadInference result;
  auto logits = outputs.f32("logits", 3);
  if (!logits) {
    return std::unexpected(logits.error().kind == onnx::OutputError::Kind::Rank
                               ? fmt::format("logits 维度错误: {}", logits.error().detail)
                               : fmt::format("提取 logits 失败: {}", logits.error().detail));
  }
  result.scores.batch = dim(logits->shape[0]);
  result.scores.frames = dim(logits->shape[1]);
  result.scores.classes = dim(logits->shape[2]);
  // Copied into the result's own vector, so the scores do not depend on the lifetime of outputs.
  result.scores.data.assign(logits->data.begin(), logits->data.end());

  for (std::size_t i = 0; i < kOutCaches.size(); ++i) {
    const std::string_view name = kOutCaches[i];
    auto cache = outputs.f32(name, 4);
    if (!cache) {
      return std::unexpected(cache.error().kind == onnx::OutputError::Kind::Rank
                                 ? fmt::format("{} 维度错误: {}", name, cache.error().detail)
                                 : fmt::format("提取 {} 失败: {}", name, cache.error().detail));
    }
    result.caches[i].data.assign(cache->data.begin(), cache->data.end());
    result.caches[i].shape = cache->shape;
  }
  return result;
}

std::expected<VadInference, std::string> OnnxVadNetwork::run(FeatureRows block, const VadCaches& caches) const {
  onnx::Inputs inputs;
  const auto rows = static_cast<std::int64_t>(block.rows());
  const auto cols = static_cast<std::int64_t>(block.cols);
  // The block goes in as a batch of one, for example [1, 20, cols] for a full block.
  if (auto added = inputs.add_f32_view("speech", block.data, {1, rows, cols}); !added)
    return std::unexpected(fmt::format("创建 feats tensor 失败: {}", added.error()));
  // Read in place: the runtime never writes its inputs, and the stream only
  // replaces its caches after a block succeeds.
  for (std::size_t i = 0; i < caches.size(); ++i) {
    if (auto added = inputs.add_f32_view(std::string(kInCaches[i]), caches[i].data, caches[i].shape); !added)
      return std::unexpected(fmt::format("创建 cache{} 失败: {}", i, added.error()));
  }
  // These names must cover the ones read_vad_outputs looks up.
  auto outputs = session_->run(inputs, {"logits", "out_cache0", "out_cache1", "out_cache2", "out_cache3"});
  if (!outputs) return std::unexpected(fmt::format("VAD ONNX 推理失败: {}", outputs.error()));
  return read_vad_outputs(*outputs);
}

}  // namespace pmx::transcribe_core
