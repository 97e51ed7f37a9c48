#pragma once
// Settings of the speaker engine and the records its run passes between
// windowing, clustering and refinement.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pmx::transcribe_core {

struct CampPlusDiarizationConfig {
  std::optional<std::size_t> num_speakers;  // fixed speaker count for clustering
  std::size_t max_speakers = 15;
  std::uint64_t window_ms = 1500;
  std::uint64_t hop_ms = 1000;  // also the half-width of a boundary's search region
  std::uint64_t min_window_ms = 750;
  std::uint64_t speech_pad_ms = 0;
  std::uint64_t range_merge_gap_ms = 0;
  std::uint64_t segment_merge_gap_ms = 0;
  std::size_t fbank_bins = 80;
  std::size_t min_cluster_size = 4;
  std::uint32_t sample_rate = 16000;
  float min_window_rms = 0.0001F;
  float ahc_similarity_threshold = 0.4F;
  std::optional<float> cluster_merge_threshold = 0.8F;
  std::string embedding_input_name = "feature";
  std::string embedding_output_name = "embedding";
};

struct DiarizationWindow {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const DiarizationWindow&) const = default;
};

struct WindowEmbedding {
  DiarizationWindow window;
  std::vector<float> embedding;  // unit length
};

}  // namespace pmx::transcribe_core
