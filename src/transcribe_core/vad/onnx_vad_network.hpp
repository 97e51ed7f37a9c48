#pragma once
// The FSMN detector network on an ONNX Runtime session: inputs "speech" and
// "in_cache0".."in_cache3", outputs "logits" and "out_cache0".."out_cache3".
#include <memory>

#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/vad/fsmn_vad_model.hpp"

namespace pmx::transcribe_core {

class OnnxVadNetwork final : public VadNetwork {
 public:
  explicit OnnxVadNetwork(std::shared_ptr<onnx::Session> session) : session_(std::move(session)) {}
  std::expected<VadInference, std::string> run(FeatureRows block, const VadCaches& caches) const override;

 private:
  std::shared_ptr<onnx::Session> session_;
};

// Reads "logits" (3-D) and the four caches (4-D) with the detector's texts.
std::expected<VadInference, std::string> read_vad_outputs(const onnx::Outputs& outputs);

}  // namespace pmx::transcribe_core
