#pragma once
// The FSMN detector behind the detector interfaces: the engine (shared),
// its streams (one per run) and the factory that loads it.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/vad/feature_stream.hpp"
#include "transcribe_core/vad/frame_classifier.hpp"
#include "transcribe_core/vad/fsmn_vad_model.hpp"
#include "transcribe_core/vad/vad_engine.hpp"
#include "transcribe_core/vad/vad_post_processor.hpp"

namespace pmx::transcribe_core {

class FsmnVadStream final : public VadStream {
 public:
  static constexpr std::size_t kBlockFrames = 20;

  explicit FsmnVadStream(std::shared_ptr<const FsmnVadModel> model);

  SpeechRanges push(std::span<const float> samples) override;
  SpeechRanges finish() override;

  // One push (or, with `final`, the closing call): features, network blocks,
  // per-frame decisions. Returns the ranges closed by it.
  std::expected<std::vector<SpeechRange>, std::string> advance(std::span<const float> samples, bool final);

  float noise_level() const { return classifier_.noise_level(); }

 private:
  std::shared_ptr<const FsmnVadModel> model_;
  VadPostProcessor post_;
  FeatureStream features_;
  VadCaches caches_;
  FrameClassifier classifier_;
};

class FsmnVadEngine final : public VadEngine {
 public:
  // Blocking: reads the model directory's files and opens the network.
  static std::expected<std::shared_ptr<FsmnVadEngine>, std::string> create(const VadModelPaths& paths);

  explicit FsmnVadEngine(std::shared_ptr<const FsmnVadModel> model) : model_(std::move(model)) {}

  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> stream() const override;

  const std::shared_ptr<const FsmnVadModel>& model() const { return model_; }

 private:
  std::shared_ptr<const FsmnVadModel> model_;
};

class DefaultVadEngineFactory final : public VadEngineFactory {
 public:
  std::expected<std::shared_ptr<VadEngine>, TranscribeCoreError> create_vad(VadModelPaths paths) const override;
};

}  // namespace pmx::transcribe_core
