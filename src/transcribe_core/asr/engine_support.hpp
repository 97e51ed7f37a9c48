#pragma once
// Small pieces the recognition engines share: the input checks, trimming,
// a read-only view of a 3-D score array and the output checks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/onnx/tensors.hpp"

namespace pmx::transcribe_core::asr {

// Row-major [batch, positions, vocabulary] scores, not owned.
struct Logits3View {
  std::span<const float> data;
  std::array<std::size_t, 3> shape{};

  std::size_t batch() const { return shape[0]; }
  std::size_t positions() const { return shape[1]; }
  std::size_t vocab() const { return shape[2]; }
  // Scores of position p in batch row 0.
  std::span<const float> row(std::size_t p) const { return data.subspan(p * shape[2], shape[2]); }
};

// A view of a rank-3 output whose element count matches its shape; the error
// is a short reason (negative dimension, size mismatch).
std::expected<Logits3View, std::string> as_logits3(const onnx::TensorView<float>& view);

// "{engine} expected audio spec {spec}, got {spec}" unless `audio` is 16 kHz mono.
std::expected<void, TranscribeCoreError> check_engine_spec(std::string_view engine, const AudioBuffer& audio);

// Full Unicode lower-case mapping of UTF-8 text (invalid sequences become U+FFFD).
std::string to_lower_unicode(std::string_view text);

// The path as a quoted, escaped string: "/models/x/model.onnx".
std::string quoted(const std::filesystem::path& path);

// Replaces every U+2581 (word start) by one space.
std::string word_start_to_space(std::string_view token);

}  // namespace pmx::transcribe_core::asr
