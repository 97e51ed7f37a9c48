#pragma once
// Character sets and word lists the rules and the guard match against.
// Kept together as data so a change of vocabulary is a change of one table.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace pmx::transcribe_core::numbers::vocab {

// Single characters with a meaning of their own in the rules.
inline constexpr char32_t kDian = U'点';
inline constexpr char32_t kKe = U'刻';
inline constexpr char32_t kShi = U'时';
inline constexpr char32_t kBan = U'半';
inline constexpr char32_t kZheng = U'整';
inline constexpr char32_t kZhong = U'钟';
inline constexpr char32_t kFen = U'分';
inline constexpr char32_t kZhi = U'之';
inline constexpr char32_t kMiao = U'秒';
inline constexpr char32_t kNian = U'年';
inline constexpr char32_t kYue = U'月';
inline constexpr char32_t kHao = U'号';
inline constexpr char32_t kRi = U'日';
inline constexpr char32_t kFu = U'负';
inline constexpr char32_t kDi = U'滴';
inline constexpr char32_t kWan = U'万';
inline constexpr char32_t kYi = U'亿';
inline constexpr char32_t kQian = U'千';
inline constexpr char32_t kBai = U'百';
inline constexpr char32_t kShiTen = U'十';
inline constexpr char32_t kOne = U'一';
inline constexpr char32_t kLing = U'零';
inline constexpr char32_t kLingCircle = U'〇';
inline constexpr char32_t kYao = U'幺';
inline constexpr char32_t kLiang = U'两';
inline constexpr char32_t kJi = U'几';
inline constexpr char32_t kKuai = U'块';
inline constexpr char32_t kDu = U'度';
inline constexpr char32_t kMi = U'米';
inline constexpr char32_t kYuan = U'元';
inline constexpr char32_t kZhou = U'周';

// Chinese digits: 〇 一 二 两 三 四 五 六 七 八 九 零 幺
inline constexpr std::u32string_view kChineseDigits = U"〇一二两三四五六七八九零幺";
// Numeral characters: 〇 一 二 两 三 四 五 六 七 八 九 十 百 千 万 亿 零 负
inline constexpr std::u32string_view kNumeralChars = U"〇一二两三四五六七八九十百千万亿零负";
// Address numerals: 〇 一 二 两 三 四 五 六 七 八 九 十 百 千 零 幺
inline constexpr std::u32string_view kAddressNumerals = U"〇一二两三四五六七八九十百千零幺";
// Numerals that make up a numeric fragment for the guard.
inline constexpr std::u32string_view kFragmentNumerals = U"〇一二两三四五六七八九零幺十百千万亿几负";
// Characters of a full or abbreviated number (no sign, no 幺).
inline constexpr std::u32string_view kAbbreviationChars = U"〇零一二两三四五六七八九十百千万亿";
// Characters the abbreviated-number rule walks over before a 万, 千 or 百.
inline constexpr std::u32string_view kAbbrLeadChars = U"〇一二两三四五六七八九十亿负零";
inline constexpr std::u32string_view kAbbrTriggers = U"万千百";
// The digits 1 to 9 without 两, in value order.
inline constexpr std::u32string_view kPlainDigits = U"一二三四五六七八九";
// Weekday numerals that never start a fragment after 周, 礼拜 or 星期.
inline constexpr std::u32string_view kWeekdayNumerals = U"一二三四五六";
// Characters that, after 周, 星期 or 礼拜, make a day.
inline constexpr std::u32string_view kWeekdayChars = U"一二三四五六天日";
// Measure words after 万, 千 or 亿 that keep the unit character as written.
inline constexpr std::u32string_view kMeasureWordsAfterUnit = U"个人元克升名吨字户美米";
// Units that take one trailing digit (三块五, 一米八, 三十六度五).
inline constexpr std::u32string_view kTrailingDigitUnits = U"块度米";

inline constexpr std::array<std::string_view, 23> kTimeOfDayWords = {
    "凌晨", "清晨", "早上", "早晨", "今早", "今晨", "明早", "上午", "中午", "午后", "下午", "傍晚",
    "晚上", "今晚", "明晚", "昨晚", "每晚", "当晚", "今夜", "夜里", "半夜", "深夜", "午夜"};
inline constexpr std::array<std::string_view, 8> kDayWords = {"今天", "明天", "昨天", "前天",
                                                              "后天", "当天", "每天", "那天"};
inline constexpr std::array<std::string_view, 3> kWeekWords = {"周", "星期", "礼拜"};

// Unit words after a single numeral: two-character units are tried first.
inline constexpr std::array<std::u32string_view, 9> kTwoCharUnits = {
    U"公里", U"公斤", U"厘米", U"毫米", U"毫升", U"分钟", U"小时", U"秒钟", U"周岁"};
inline constexpr std::array<std::u32string_view, 12> kOneCharUnits = {
    U"米", U"克", U"斤", U"吨", U"升", U"秒", U"岁", U"楼", U"倍", U"元", U"块", U"度"};

constexpr bool in(std::u32string_view set, char32_t c) {
  return c != 0 && set.find(c) != std::u32string_view::npos;
}

constexpr bool is_chinese_digit(char32_t c) { return in(kChineseDigits, c); }
constexpr bool is_numeral_char(char32_t c) { return in(kNumeralChars, c); }
constexpr bool is_address_numeral(char32_t c) { return in(kAddressNumerals, c); }
constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
constexpr bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
constexpr bool is_code_char(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || is_chinese_digit(c) || c == U'*' || c == U'-' || c == U'_';
}

// 1 to 9 for 一 to 九 (两 excluded), none otherwise.
constexpr std::optional<unsigned> plain_digit_value(char32_t c) {
  const auto pos = kPlainDigits.find(c);
  if (c == 0 || pos == std::u32string_view::npos) return std::nullopt;
  return static_cast<unsigned>(pos + 1);
}

// Digit-by-digit reading: 〇 零 0, 一 幺 1, 二 2 ... 九 9. 两 is handled by the caller.
constexpr std::optional<char> sequence_digit(char32_t c) {
  if (c == kLing || c == kLingCircle) return '0';
  if (c == kYao) return '1';
  if (const auto v = plain_digit_value(c)) return static_cast<char>('0' + *v);
  return std::nullopt;
}

}  // namespace pmx::transcribe_core::numbers::vocab
