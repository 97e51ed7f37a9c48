#pragma once
// Greedy decoding of a Paraformer model's scores into text with the model's
// vocabulary (tokens.json). Immutable after loading; decode is thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/asr/engine_support.hpp"

namespace pmx::transcribe_core {

class TokenDecoder {
 public:
  // "读取 tokens.json 失败: {}" / "解析 tokens.json 失败: {}" on failure.
  static std::expected<TokenDecoder, std::string> create(const std::filesystem::path& tokens_path,
                                                         std::int32_t predictor_bias);
  TokenDecoder(std::vector<std::string> vocabulary, std::int32_t predictor_bias);

  // Text of batch row 0, not trimmed; may be empty.
  std::string decode(const asr::Logits3View& logits, std::uint64_t token_num) const;

  // The steps of decode, for callers that already hold ids.
  // Best id per position of batch row 0; ties go to the highest id, an empty
  // vocabulary axis gives 0 and a NaN score is never chosen.
  static std::vector<std::uint64_t> best_ids(const asr::Logits3View& logits);
  // Drops the reserved ids 0 and 2, then keeps at most token_num - max(bias, 0).
  std::vector<std::uint64_t> keep_ids(std::span<const std::uint64_t> ids, std::uint64_t token_num) const;
  // Joins by the word-start (U+2581) or the "@@" continuation convention;
  // ids outside the vocabulary are skipped.
  std::string join(std::span<const std::uint64_t> ids) const;

  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  std::int32_t predictor_bias() const { return predictor_bias_; }

 private:
  std::vector<std::string> vocabulary_;
  std::int32_t predictor_bias_ = 0;
};

}  // namespace pmx::transcribe_core
