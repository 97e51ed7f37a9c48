/*
 * Proposes clock times for hours below 24 followed by 点 or 时. From each token it tries the forms
 * in a fixed order: half past, then hour with minutes, then the bare hour, which carries the
 * strictest conditions. 三点半 becomes 3:30, 三点二十分 becomes 3:20 and 下午三点 becomes 3点.
 */
#include <fmt/format.h>

#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

void TimeRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  if (context.text.find("点") == std::string_view::npos && context.text.find("时") == std::string_view::npos) return;
  const auto& tokens = context.tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto hour = full_reading(context, i);
    if (!hour) continue;
    const auto h = reading_value(*hour);
    const std::size_t f = hour->end;
    const char32_t marker = char_at(context, f);
    if (!h || *h >= 24 || (marker != kDian && marker != kShi)) continue;

    const char32_t after_marker = char_at(context, f + 1);
    if (after_marker == kBan) {
      emit(context, out, i, f + 2, fmt::format("{}:30", *h));
      continue;
    }
    if (const auto minute = clock_minute(context, i, f + 1)) {
      std::size_t e = minute->end;
      if (char_at(context, e) == kFen) ++e;
      // In 三点二十秒 the number counts seconds, so nothing is proposed, not even the bare hour.
      if (char_at(context, e) == kMiao) continue;
      emit(context, out, i, e, fmt::format("{}:{:02}", *h, minute->value));
      continue;
    }
    // A bare hour: 三点钟 and 三点整 say it themselves, otherwise a context must.
    if (after_marker != kZheng && after_marker != kZhong) {
      const TimeContext when = time_context(context, i);
      if (when == TimeContext::NoContext) continue;
      const bool lone_one = hour->end == i + 1 && tokens[i].ch == kOne;
      if (lone_one && when == TimeContext::Day) continue;  // 明天一点 is "a little", not 1 o'clock
      // The numeral here was already refused as minutes. Rewriting only the hour would split a
      // phrase such as 下午三点五.
      if (is_numeral_char(after_marker)) continue;
    }
    // The range ends after the marker, so in 三点整 the 整 stays in the text as it was.
    emit(context, out, i, f + 1, fmt::format("{}{}", *h, utf8(marker)));
  }
}

}  // namespace pmx::transcribe_core::numbers
