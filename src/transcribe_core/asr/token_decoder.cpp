/*
 * Turns a score matrix into text by taking the best id at each position, without any search over
 * alternatives. decode chains three steps: best_ids picks the ids, keep_ids drops reserved ones
 * and cuts the list to the predicted length, and join looks up the vocabulary and sets the spaces.
 * The vocabulary and the predictor bias are set at construction and only read afterwards.
 */
#include "transcribe_core/asr/token_decoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "common/log.hpp"
#include "transcribe_core/model/tokens.hpp"
#include "transcribe_core/timeline/text_classes.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::token_decoder";
constexpr std::string_view kWordStart = "\u2581";
constexpr std::string_view kContinuation = "@@";

// Sentence marks and unknown-word markers of the vocabulary: the model may
// emit them, but they are not words of the transcript.
bool is_reserved(std::string_view token) {
  if (token == "<s>" || token == "</s>" || token == "<unk>") return true;
  // The length test keeps the two marks from overlapping: "<|>" starts with "<|" and ends with
  // "|>" but is only three characters long.
  return token.size() >= 4 && token.starts_with("<|") && token.ends_with("|>");
}

// span::first must not be asked for more than the span holds, hence the minimum.
std::span<const std::uint64_t> first_ten(std::span<const std::uint64_t> ids) {
  return ids.first(std::min<std::size_t>(ids.size(), 10));
}

}  // namespace

std::expected<TokenDecoder, std::string> TokenDecoder::create(const std::filesystem::path& tokens_path,
                                                              std::int32_t predictor_bias) {
  log::debug(kTarget, "加载 tokens.json: {}", asr::quoted(tokens_path));
  auto tokens = load_tokens(tokens_path);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  log::debug(kTarget, "Token 词表加载成功，大小: {}", tokens->size());
  return TokenDecoder(std::move(*tokens), predictor_bias);
}

TokenDecoder::TokenDecoder(std::vector<std::string> vocabulary, std::int32_t predictor_bias)
    : vocabulary_(std::move(vocabulary)), predictor_bias_(predictor_bias) {}

std::vector<std::uint64_t> TokenDecoder::best_ids(const asr::Logits3View& logits) {
  std::vector<std::uint64_t> ids;
  if (logits.batch() == 0) return ids;
  ids.reserve(logits.positions());
  for (std::size_t p = 0; p < logits.positions(); ++p) {
    const auto row = logits.row(p);
    std::uint64_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t v = 0; v < row.size(); ++v) {
      // With >= a later equal score replaces an earlier one, so {0.2, 0.9, 0.9} gives 2.
      // Comparisons with NaN are false, and a row of nothing but NaN leaves best at 0.
      if (row[v] >= best_score) {
        best_score = row[v];
        best = v;
      }
    }
    ids.push_back(best);
  }
  return ids;
}

std::vector<std::uint64_t> TokenDecoder::keep_ids(std::span<const std::uint64_t> ids, std::uint64_t token_num) const {
  const auto bias = static_cast<std::uint64_t>(std::max(predictor_bias_, 0));
  // The test before subtracting prevents an unsigned wrap, which would lift the limit altogether.
  const std::uint64_t limit = token_num > bias ? token_num - bias : 0;
  std::vector<std::uint64_t> kept;
  for (const auto id : ids) {
    // Only kept ids count towards the limit. With token_num 5 and bias 1 the limit is 4, and {7,
    // 0, 8, 2, 9, 4, 6} gives {7, 8, 9, 4}.
    if (kept.size() >= limit) break;
    if (id == 0 || id == 2) continue;
    kept.push_back(id);
  }
  return kept;
}

std::string TokenDecoder::join(std::span<const std::uint64_t> ids) const {
  // The pointers refer to entries of vocabulary_, which does not change during the call, so no
  // token text is copied.
  std::vector<const std::string*> tokens;
  tokens.reserve(ids.size());
  for (const auto id : ids) {
    if (id < vocabulary_.size() && !is_reserved(vocabulary_[id])) tokens.push_back(&vocabulary_[id]);
  }
  // A single token with the mark settles the convention for the whole text; "@@" endings are then
  // left as they are.
  const bool word_start =
      std::any_of(tokens.begin(), tokens.end(), [](const std::string* t) { return t->find(kWordStart) != std::string::npos; });
  std::string text;
  if (word_start) {
    for (const auto* t : tokens) text += asr::word_start_to_space(*t);
    return text;
  }
  bool run_on = true;  // no space before the first token
  // "hel@@", "lo", "world" become "hello world": the ending is cut off and suppresses the next
  // space. Tokens without it are all spaced apart, Chinese characters included.
  for (const auto* t : tokens) {
    // A word piece does not run on into a Chinese character: that ends the word.
    if (!run_on || (!text.empty() && timeline::is_cjk(timeline::first_char(*t)))) text.push_back(' ');
    const std::string_view token(*t);
    run_on = token.ends_with(kContinuation);
    text.append(run_on ? token.substr(0, token.size() - kContinuation.size()) : token);
  }
  return text;
}

// The length limit is applied before join, so ids that join skips as reserved or unknown have
// already used up part of it.
std::string TokenDecoder::decode(const asr::Logits3View& logits, std::uint64_t token_num) const {
  const auto ids = best_ids(logits);
  log::emit(log::Level::Trace, kTarget, "解码得到 {} 个 token IDs", ids.size());
  log::emit(log::Level::Trace, kTarget, "前10个 token IDs: [{}]", fmt::join(first_ten(ids), ", "));
  const auto kept = keep_ids(ids, token_num);
  log::emit(log::Level::Trace, kTarget, "过滤后剩余 {} 个有效 tokens", kept.size());
  log::emit(log::Level::Trace, kTarget, "前10个有效 token IDs: [{}]", fmt::join(first_ten(kept), ", "));
  auto text = join(kept);
  log::debug(kTarget, "解码完成，文本长度: {}", text.size());
  return text;
}

}  // namespace pmx::transcribe_core
