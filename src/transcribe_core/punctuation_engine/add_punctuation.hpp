#pragma once
// The model-independent half of CT-Transformer punctuation: cutting text into
// words, feeding them in batches of 20 with the unfinished sentence carried
// over, choosing where a batch's output ends, and merging the predicted marks
// back into text. The model itself is reached through an `Inference` callback,
// so the batching can be tested (and benchmarked) without one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pmx::transcribe_core::punctuation {

inline constexpr std::size_t kBatchSize = 20;
// A comma may end a batch's output only when more words than this are pending.
inline constexpr std::size_t kCacheLimit = 200;
inline constexpr std::uint64_t kDefaultPeriodId = 3;
// A class id no table holds: the word keeps no mark.
inline constexpr std::uint64_t kNoMark = std::numeric_limits<std::uint64_t>::max();

struct Word {
  std::string text;         // a run of ASCII characters, or one other character
  bool space_before = false;  // starts a whitespace-separated piece after some earlier word
  bool operator==(const Word&) const = default;
};

// Token text -> id (a repeated token keeps its last position).
using Vocabulary = std::unordered_map<std::string, std::int32_t>;

// Class id -> mark text, the ids being positions in the model's punc_list.
class PunctuationTable {
 public:
  PunctuationTable() = default;
  // ASCII "," and "?" in a model's list are kept as "，" and "？".
  explicit PunctuationTable(std::vector<std::string> marks);

  std::optional<std::string_view> text(std::uint64_t id) const {
    if (id >= marks_.size()) return std::nullopt;
    return marks_[static_cast<std::size_t>(id)];
  }
  std::size_t size() const { return marks_.size(); }
  bool empty() const { return marks_.empty(); }
  const std::vector<std::string>& marks() const { return marks_; }

  // The class of "。", or kDefaultPeriodId when the list has none.
  std::uint64_t period_id() const;

 private:
  std::vector<std::string> marks_;
};

// One class id per position the model scored, or the failure message.
using Inference =
    std::function<std::expected<std::vector<std::uint64_t>, std::string>(std::span<const std::int32_t> ids)>;

std::vector<Word> split_words(std::string_view text);
std::vector<std::int32_t> words_to_ids(std::span<const Word> words, const Vocabulary& vocabulary);
std::vector<std::vector<Word>> split_words_to_batches(std::span<const Word> words, std::size_t batch_size);

// Index of the word after which a batch's output ends, if any.
std::optional<std::size_t> find_sentence_boundary(std::size_t word_count, std::span<const std::uint64_t> ids,
                                                  const PunctuationTable& table, std::size_t cache_limit);

std::string merge_words_with_punc(std::span<const Word> words, std::span<const std::uint64_t> ids,
                                  const PunctuationTable& table);
std::string ensure_ending_period(std::string text, std::uint64_t period_id, const PunctuationTable& table);

// Whole texts: blank text comes back unchanged without inference; an inference
// failure ends the call with its message.
std::expected<std::string, std::string> add_punctuation(std::string_view text, const Vocabulary& vocabulary,
                                                        const PunctuationTable& table, const Inference& infer);

// Among equal best scores the last wins; a NaN is passed over by the score after it.
std::uint64_t best_class(std::span<const float> scores);

}  // namespace pmx::transcribe_core::punctuation
