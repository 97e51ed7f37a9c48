/*
 * Rewrites runs of digits spoken one by one. The scan jumps over each run it has read, and the
 * configured minimum length and the 两 setting decide what counts as a run.
 */
#include <fmt/format.h>

#include "transcribe_core/numbers/normalizer.hpp"
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;

void DigitSequenceRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  const auto& tokens = context.tokens;
  const auto& config = context.normalizer.config();
  std::size_t i = 0;
  while (i < tokens.size()) {
    // Start only at the head of a digit run; otherwise the tail of a run that was refused or only
    // partly read would be offered alone.
    if (i > 0 && is_chinese_digit(tokens[i - 1].ch)) {
      ++i;
      continue;
    }
    auto reading = context.parser.parse_digit_sequence_at(tokens, i, config.min_digit_sequence_len,
                                                          config.digit_sequence_allow_liang);
    if (!reading) {
      ++i;
      continue;
    }
    // 负 stays as written: 负一二三 is more likely a code than a negative number.
    if (i > 0 && tokens[i - 1].ch == kFu) {
      // The range starts at the 负, so 负一二三 becomes one four-token candidate.
      emit(context, out, i - 1, reading->end, fmt::format("负{}", reading->text));
    } else {
      emit(context, out, i, reading->end, std::move(reading->text));
    }
    i = std::max(reading->end, i + 1);
  }
}

}  // namespace pmx::transcribe_core::numbers
