/*
 * Rewrites codes in which Latin letters or ASCII digits stand next to spoken digits. It takes each
 * maximal run of code characters, counts both kinds in one pass, and emits the whole run or
 * nothing; runs of one kind only are left to other rules.
 */
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"
#include "transcribe_core/numbers/normalizer.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;

namespace {

char code_digit(char32_t c) {
  if (c == kLiang) return '2';
  // The dereference needs a character that sequence_digit knows; the caller passes only Chinese
  // digits, and 两 is answered above.
  return *sequence_digit(c);
}

}  // namespace

void MixedCodeRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  const auto& tokens = context.tokens;
  const bool allow_liang = context.normalizer.config().mixed_code_allow_liang;
  std::size_t c = 0;
  while (c < tokens.size()) {
    if (!is_code_char(tokens[c].ch)) {
      ++c;
      continue;
    }
    std::size_t end = c;
    std::size_t latin = 0;
    std::size_t chinese = 0;
    bool unusable = false;
    for (; end < tokens.size() && is_code_char(tokens[end].ch); ++end) {
      const char32_t ch = tokens[end].ch;
      if (is_ascii_letter(ch) || is_ascii_digit(ch)) {
        ++latin;
      } else if (ch == kLiang && !allow_liang) {
        // One disallowed 两 rules out the whole run, but the loop goes on to find its end.
        unusable = true;
      } else if (is_chinese_digit(ch)) {
        ++chinese;
      }
    }
    // One spoken 一 at the edge of a longer Latin code is usually a word, not a digit.
    const bool lone_edge_one =
        chinese == 1 && latin >= 2 && (tokens[c].ch == kOne || tokens[end - 1].ch == kOne);
    // AB一 stays as written, while A一 (latin is 1) and A一B (一 inside) become A1 and A1B.
    if (chinese > 0 && latin > 0 && !unusable && !lone_edge_one) {
      std::string text;
      // Each token yields one byte, so the source byte length is enough.
      text.reserve(context.tokens[end - 1].end - context.tokens[c].start);
      for (std::size_t k = c; k < end; ++k) {
        const char32_t ch = tokens[k].ch;
        if (is_chinese_digit(ch)) {
          text.push_back(code_digit(ch));
        } else {
          text.push_back(static_cast<char>(ch));
        }
      }
      emit(context, out, c, end, std::move(text));
    }
    c = std::max(end, c + 1);
  }
}

}  // namespace pmx::transcribe_core::numbers
