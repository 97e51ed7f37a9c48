#pragma once
// The CAM++ speaker engine: 1.5 s windows of speech embedded 16 at a time,
// clustered into speakers, turned into speaker segments whose boundaries are
// then refined with short probes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_matrix.hpp"
#include "transcribe_core/speaker_diarization.hpp"
#include "transcribe_core/speaker_diarization/config.hpp"

namespace pmx::transcribe_core {

namespace onnx {
class Session;
}

// In place: every column minus its mean over the rows (32-bit float sums).
void subtract_feature_mean(FeatureMatrix& features);

struct EmbeddedBatch {
  std::vector<std::vector<float>> embeddings;  // unit length, in input order
  std::chrono::nanoseconds inference_time{};
};

struct ExtractedEmbeddings {
  std::vector<std::vector<float>> embeddings;
  std::chrono::nanoseconds feature_time{};
  std::chrono::nanoseconds inference_time{};
};

class CampPlusSpeakerDiarizationEngine final : public SpeakerDiarizationEngine {
 public:
  static std::expected<std::shared_ptr<CampPlusSpeakerDiarizationEngine>, TranscribeCoreError> from_paths(
      const std::filesystem::path& model_path);
  // The same with another configuration (tests; the application uses the defaults).
  static std::expected<std::shared_ptr<CampPlusSpeakerDiarizationEngine>, TranscribeCoreError> from_config(
      const std::filesystem::path& model_path, CampPlusDiarizationConfig config);

  AudioSpec input_spec() const override;
  SpeakerSegments diarize_with_progress(const AudioBuffer& audio,
                                        std::span<const TranscribeSegmentRange> speech_ranges,
                                        CoreProgressReporter& reporter) const override;
  // Reads each window and each probe region from the source as it goes.
  SpeakerSegments diarize_source_with_progress(const AudioSource& audio,
                                               std::span<const TranscribeSegmentRange> speech_ranges,
                                               CoreProgressReporter& reporter) const override;

  const CampPlusDiarizationConfig& config() const { return config_; }

  // Mean-subtracted filter-bank features of a stretch of mono samples.
  std::expected<FeatureMatrix, TranscribeCoreError> speaker_features(std::vector<float> samples) const;
  // One model run over equally shaped feature matrices.
  std::expected<EmbeddedBatch, TranscribeCoreError> embed_features(std::vector<FeatureMatrix> features) const;
  std::expected<ExtractedEmbeddings, TranscribeCoreError> extract_embeddings(
      std::vector<std::vector<float>> samples_list) const;
  std::expected<std::vector<SpeakerSegment>, TranscribeCoreError> refine_boundaries(
      const AudioSource& audio, std::vector<SpeakerSegment> segments, std::span<const WindowEmbedding> items,
      std::span<const std::size_t> labels, CoreProgressReporter& reporter) const;

  struct SessionSlot;

 private:
  CampPlusSpeakerDiarizationEngine(CampPlusDiarizationConfig config, FbankExtractor fbank,
                                   std::shared_ptr<SessionSlot> session);

  CampPlusDiarizationConfig config_;
  FbankExtractor fbank_;
  std::shared_ptr<SessionSlot> session_;
};

class DefaultSpeakerDiarizationEngineFactory final : public SpeakerDiarizationEngineFactory {
 public:
  std::expected<std::shared_ptr<SpeakerDiarizationEngine>, TranscribeCoreError> create_speaker(
      std::filesystem::path model_path) const override;
};

}  // namespace pmx::transcribe_core
