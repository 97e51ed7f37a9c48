/*
 * Adds punctuation to text by way of a scoring callback. add_punctuation cuts the text into words,
 * sends them in batches together with the words carried over from the batch before, and moves each
 * finished stretch to the output with one class id per word; the rest waits for the next round.
 * Marks are written into text only after the last batch, so spacing and ASCII or full-width forms
 * are chosen with the neighbouring words in view. Words and ids are parallel lists, and a step
 * that moves one must move the other by the same count.
 */
#include "transcribe_core/punctuation_engine/add_punctuation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.hpp"

namespace pmx::transcribe_core::punctuation {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::punctuation_engine::ct_transformer";

// Transcript text is logged at trace level only (debug for the finished text).
template <class... Args>
void trace(fmt::format_string<Args...> f, Args&&... args) {
  log::emit(log::Level::Trace, kTarget, f, std::forward<Args>(args)...);
}

bool tracing() { return log::enabled(log::Level::Trace); }

struct Utf8Char {
  char32_t code;
  std::size_t length;
};

// One character at `pos`; a malformed byte counts as a character of its own
// (U+FFFD) so that no input byte is ever lost.
Utf8Char decode_at(std::string_view s, std::size_t pos) {
  constexpr Utf8Char kBad{0xFFFD, 1};
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  char32_t code = 0;
  // The lead byte gives the count of continuation bytes and the top bits of the code; each further
  // byte adds six. E4 BD A0 starts with n = 2 and code 4, then goes to 0x13D and 0x4F60.
  if ((c & 0xE0) == 0xC0) { n = 1; code = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 2; code = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 3; code = c & 0x07; }
  else return kBad;
  if (pos + n >= s.size()) return kBad;  // truncated sequence
  for (std::size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(s[pos + k]);
    if ((cc & 0xC0) != 0x80) return kBad;
    code = (code << 6) | (cc & 0x3F);
  }
  // Accepts one encoding per character: C0 80 decodes to 0 with n = 1 and is refused as overlong,
  // ED A0 80 gives the surrogate 0xD800. Since kBad has length 1, the bytes after the lead are
  // then decoded by themselves.
  const bool overlong = (n == 1 && code < 0x80) || (n == 2 && code < 0x800) || (n == 3 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kBad;
  return {code, n + 1};
}

char32_t first_char(std::string_view s) { return decode_at(s, 0).code; }

// s must not be empty, or size() - 1 wraps; merge_words_with_punc checks this before the call. The
// decoded character has to end exactly at the end of s: for "a" followed by a stray 80 the walk
// stops at "a", whose length 1 leaves a byte over, so the answer is U+FFFD.
char32_t last_char(std::string_view s) {
  std::size_t start = s.size() - 1;
  // Back over at most three continuation bytes to the lead byte.
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k) --start;
  const Utf8Char c = decode_at(s, start);
  return start + c.length == s.size() ? c.code : char32_t{0xFFFD};
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Scripts written without spaces between words (Thai, Lao, Myanmar, Khmer,
// kana, CJK ideographs, ...).
bool in_unspaced_script(char32_t c) {
  // Both ends of a range are included. Hangul syllables are not listed, so Korean words count as
  // spaced and keep the spaces between them.
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0E00, 0x0EFF}, {0x1000, 0x109F}, {0x1780, 0x17FF}, {0x3040, 0x30FF}, {0x31F0, 0x31FF},
      {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA9E0, 0xA9FF}, {0xAA60, 0xAA7F}, {0xF900, 0xFAFF},
      {0xFF66, 0xFF9F}, {0x1B000, 0x1B16F}, {0x20000, 0x323AF}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Characters of space-separated writing: a space goes between two words that
// meet with such characters.
bool is_spaced(char32_t c) { return c < 0x80 || (is_alphanumeric(c) && !in_unspaced_script(c)); }

bool has_mark_text(std::string_view mark) { return mark != "_" && mark != "<unk>"; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// English words take English marks: a mark after a word ending in an ASCII
// letter or digit is written in its ASCII form.
bool ends_ascii_word(std::string_view text) { return !text.empty() && is_ascii_alnum(text.back()); }

std::string_view ascii_form(std::string_view mark) {
  if (mark == "，" || mark == "、") return ",";
  if (mark == "。") return ".";
  if (mark == "？") return "?";
  if (mark == "！") return "!";
  return mark;
}

// Some published punctuation lists hold the ASCII comma and question mark;
// the rules work on the full-width marks.
std::string full_width_form(std::string mark) {
  if (mark == ",") return "，";
  if (mark == "?") return "？";
  return mark;
}

// The vocabulary is lower-case; the text keeps its case.
std::string lookup_form(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string words_debug(std::span<const Word> words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("Word {{ text: {:?}, space_before: {} }}", words[i].text, words[i].space_before);
  }
  return out + "]";
}

template <class T>
std::string list_debug(std::span<const T> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string boundary_debug(std::optional<std::size_t> p) { return p ? fmt::format("Some({})", *p) : "None"; }

// A batch cut at a comma (a sentence too long to wait for its end) ends that
// sentence: the comma becomes a full stop.
void end_forced_cut(std::vector<std::uint64_t>& ids, std::size_t boundary, std::uint64_t period_id,
                    const PunctuationTable& table) {
  // A 。 or ？ at the boundary stays as it is. When the table has no entry for period_id the comma
  // stays too, since the new id would print no mark at all.
  if (table.text(ids[boundary]) == "，" && table.text(period_id)) ids[boundary] = period_id;
}

}  // namespace

PunctuationTable::PunctuationTable(std::vector<std::string> marks) {
  marks_.reserve(marks.size());
  for (auto& mark : marks) marks_.push_back(full_width_form(std::move(mark)));
}

std::uint64_t PunctuationTable::period_id() const {
  const auto it = std::find(marks_.begin(), marks_.end(), "。");
  return it == marks_.end() ? kDefaultPeriodId : static_cast<std::uint64_t>(it - marks_.begin());
}

// A piece ends at white space, and within it each non-ASCII character is a word alone while ASCII
// characters gather until one comes. "hello 世界 ab" gives hello, 世, 界 and ab, with space_before
// true for 世 and ab only.
std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip the white space before the next piece.
    Utf8Char c = decode_at(text, pos);
    if (is_white_space(c.code)) {
      pos += c.length;
      continue;
    }
    // Only the first word of a piece may carry the flag, so it is cleared after each push inside
    // the loop. The very first word never has it, even when the text opens with white space.
    bool flag = !words.empty();
    std::string ascii;
    for (; pos < text.size(); pos += c.length) {
      c = decode_at(text, pos);
      if (is_white_space(c.code)) break;
      if (c.code < 0x80) {
        ascii.push_back(text[pos]);
        continue;
      }
      if (!ascii.empty()) {
        words.push_back({std::exchange(ascii, {}), flag});
        flag = false;
      }
      words.push_back({std::string(text.substr(pos, c.length)), flag});
      flag = false;
    }
    if (!ascii.empty()) words.push_back({std::move(ascii), flag});
  }
  return words;
}

std::vector<std::int32_t> words_to_ids(std::span<const Word> words, const Vocabulary& vocabulary) {
  std::int32_t unk_id = 0;
  if (const auto it = vocabulary.find("<unk>"); it != vocabulary.end()) {
    unk_id = it->second;
  } else if (const auto alt = vocabulary.find("unk"); alt != vocabulary.end()) {
    unk_id = alt->second;
  }
  trace("unk_id: {}", unk_id);
  std::vector<std::int32_t> ids;
  ids.reserve(words.size());
  for (const Word& word : words) {
    const auto it = vocabulary.find(lookup_form(word.text));
    const std::int32_t id = it == vocabulary.end() ? unk_id : it->second;
    if (id == unk_id && word.text != "<unk>") trace("  词 '{}' 未找到，使用 unk_id: {}", word.text, unk_id);
    ids.push_back(id);
  }
  trace("words_to_ids - 输入长度: {}, 输出长度: {}", words.size(), ids.size());
  return ids;
}

std::vector<std::vector<Word>> split_words_to_batches(std::span<const Word> words, std::size_t batch_size) {
  // An empty input gives one empty batch. A batch_size of 0 must be caught here, as the loop below
  // would never advance. 45 words with size 20 become batches of 20, 20 and 5.
  if (words.size() <= batch_size || batch_size == 0) return {std::vector<Word>(words.begin(), words.end())};
  std::vector<std::vector<Word>> batches;
  for (std::size_t start = 0; start < words.size(); start += batch_size) {
    const auto piece = words.subspan(start, std::min(batch_size, words.size() - start));
    batches.emplace_back(piece.begin(), piece.end());
  }
  return batches;
}

std::optional<std::size_t> find_sentence_boundary(std::size_t word_count, std::span<const std::uint64_t> ids,
                                                  const PunctuationTable& table, std::size_t cache_limit) {
  trace("find_sentence_boundary - words数: {}, cache_limit: {}", word_count, cache_limit);
  std::optional<std::size_t> answer;
  // Four ids are the least that leave a candidate: i starts at 2 and stops there. The check also
  // keeps size() - 2 from wrapping for shorter lists.
  if (ids.size() >= 4 && !table.empty()) {
    // Scanning from the end makes the last full stop or question mark win, which releases as many
    // words as possible; the comma kept is likewise the last one, used only if the scan finds no
    // such mark.
    std::optional<std::size_t> comma;
    // The last position is never a boundary (its word must reach the next
    // batch for context), nor are the first two.
    for (std::size_t i = ids.size() - 2; i >= 2; --i) {
      const auto mark = table.text(ids[i]);
      if (mark == "。" || mark == "？") {
        trace("  找到句号/问号位置: {}", i);
        answer = i;
        break;
      }
      if (mark == "，" && !comma) {
        comma = i;
        trace("  找到逗号位置: {}", i);
      }
    }
    // With batches of 20 and no cut so far, 200 pending words still wait and 220 is the first
    // count that lets the comma cut.
    if (!answer && comma && word_count > cache_limit) {
      trace("  句子过长，在逗号处强制切分: {}", *comma);
      answer = comma;
    }
  }
  trace("  返回切分位置: {}", boundary_debug(answer));
  return answer;
}

// Spaces are decided before a word, marks after it, so the text never ends in an added space.
// hello and 世 join as "hello世" even with space_before set, since 世 is not spaced; with the mark ，
// on hello they become "hello, 世".
std::string merge_words_with_punc(std::span<const Word> words, std::span<const std::uint64_t> ids,
                                  const PunctuationTable& table) {
  std::string out;
  bool after_ascii_mark = false;  // an English mark is followed by one space
  for (std::size_t k = 0; k < words.size(); ++k) {
    const Word& word = words[k];
    if (k > 0) {
      const std::string& previous = words[k - 1].text;
      if (after_ascii_mark || (!previous.empty() && word.space_before && !word.text.empty() &&
                               is_spaced(last_char(previous)) && is_spaced(first_char(word.text)))) {
        out.push_back(' ');
      }
    }
    out += word.text;
    after_ascii_mark = false;
    if (k < ids.size()) {
      if (const auto mark = table.text(ids[k]); mark && has_mark_text(*mark)) {
        after_ascii_mark = ends_ascii_word(word.text);
        out += after_ascii_mark ? ascii_form(*mark) : *mark;
      }
    }
  }
  return out;
}

// With 。 as the period class, "hello," and "hello" both give "hello.", while "你好，" and "你好" both
// give "你好。". Empty text stays empty.
std::string ensure_ending_period(std::string text, std::uint64_t period_id, const PunctuationTable& table) {
  if (text.empty()) return text;
  // The fallback covers a period_id beyond the table, as with a list of fewer than four marks and
  // no 。 in it.
  const std::string_view ending = table.text(period_id).value_or("。");
  // After an English word (with or without its comma) the sentence ends in ".".
  if (text.ends_with(",") && ends_ascii_word(std::string_view(text).substr(0, text.size() - 1))) {
    text.back() = '.';
    return text;
  }
  if (text.ends_with(".") || text.ends_with("?") || text.ends_with("!")) return text;
  if (ends_ascii_word(text)) return text + std::string(ascii_form(ending));
  for (std::string_view replaced : {"，", "、"}) {
    if (text.ends_with(replaced)) {
      text.resize(text.size() - replaced.size());
      text += ending;
      return text;
    }
  }
  if (text.ends_with("。") || text.ends_with("？")) return text;
  text += ending;
  return text;
}

// An empty span gives 0. With 0.2, 0.7, 0.7 the index goes 0, 1, 2 and ends at 2.
std::uint64_t best_class(std::span<const float> scores) {
  std::uint64_t best = 0;
  for (std::size_t j = 0; j < scores.size(); ++j) {
    // Written as "not strictly greater" so that ties go to the later class
    // and a NaN best gives way to the next score.
    if (j == 0 || !(scores[best] > scores[j])) best = j;
  }
  return best;
}

std::expected<std::string, std::string> add_punctuation(std::string_view text, const Vocabulary& vocabulary,
                                                        const PunctuationTable& table, const Inference& infer) {
  const auto words = split_words(text);
  if (words.empty()) return std::string(text);  // empty or white space only

  log::debug(kTarget, "==================== 添加标点符号 ====================");
  trace("输入文本: {}", text);
  trace("总词数: {}", words.size());
  if (tracing()) trace("分词结果: {}", words_debug(words));
  const auto batches = split_words_to_batches(words, kBatchSize);
  const std::size_t batch_count = batches.size();
  trace("分批数: {}", batch_count);
  const std::uint64_t period_id = table.period_id();

  std::vector<Word> cache;
  std::vector<std::int32_t> cache_ids;
  std::vector<Word> output_words;
  std::vector<std::uint64_t> output_ids;
  output_words.reserve(words.size());
  output_ids.reserve(words.size());

  for (std::size_t b = 0; b < batch_count; ++b) {
    const auto& batch = batches[b];
    const bool last = b + 1 == batch_count;
    // The carried words come first, so the model scores them again with the new batch as context.
    // cache is refilled below, and the clear after the move gives it a known state, as a
    // moved-from vector has none guaranteed.
    std::vector<Word> current = std::move(cache);
    current.insert(current.end(), batch.begin(), batch.end());
    std::vector<std::int32_t> current_ids = std::move(cache_ids);
    const auto batch_ids = words_to_ids(batch, vocabulary);
    current_ids.insert(current_ids.end(), batch_ids.begin(), batch_ids.end());
    cache.clear();
    cache_ids.clear();

    trace("[{}/{}] 处理词数: {} (含cache: {})", b + 1, batch_count, batch.size(), current.size());
    if (tracing()) {
      trace("current_words: {}", words_debug(current));
      trace("current_ids长度: {}, 内容: {}", current_ids.size(), list_debug<std::int32_t>(current_ids));
    }

    auto predicted = infer(current_ids);
    if (!predicted) return std::unexpected(std::move(predicted.error()));
    if (tracing()) trace("punc_ids长度: {}, 内容: {}", predicted->size(), list_debug<std::uint64_t>(*predicted));

    std::optional<std::size_t> boundary;
    if (predicted->size() != current.size()) {
      log::warn(kTarget, "标点数量({})与词数({})不一致，跳过此批次", predicted->size(), current.size());
      // The marks cannot be matched to the words, but the words themselves
      // must survive: the last batch outputs them unmarked, any other batch
      // carries them on so the next inference punctuates them.
      if (last) predicted->assign(current.size(), kNoMark);
    } else if (!last) {
      boundary = find_sentence_boundary(current.size(), *predicted, table, kCacheLimit);
    }

    if (last) {
      trace("最后一批，输出全部 {} 个词", current.size());
      std::move(current.begin(), current.end(), std::back_inserter(output_words));
      output_ids.insert(output_ids.end(), predicted->begin(), predicted->end());
    } else if (boundary) {
      // Has to run before the ids are copied out, or the comma would reach the text.
      end_forced_cut(*predicted, *boundary, period_id, table);
      // With 20 words and a boundary of 11, keep is 12: words 0 to 11 go out and 8 are carried, so
      // the next inference sees up to 28.
      const std::size_t keep = *boundary + 1;
      output_ids.insert(output_ids.end(), predicted->begin(), predicted->begin() + static_cast<std::ptrdiff_t>(keep));
      // The tail is moved to cache before resize drops it from current.
      cache.assign(std::make_move_iterator(current.begin() + static_cast<std::ptrdiff_t>(keep)),
                   std::make_move_iterator(current.end()));
      cache_ids.assign(current_ids.begin() + static_cast<std::ptrdiff_t>(keep), current_ids.end());
      current.resize(keep);
      std::move(current.begin(), current.end(), std::back_inserter(output_words));
      trace("找到句子边界位置: {}, 输出 {} 个词，缓存 {} 个词", *boundary, keep, cache.size());
    } else {
      cache = std::move(current);
      cache_ids = std::move(current_ids);
      trace("未找到句子边界，缓存全部 {} 个词到下一批", cache.size());
    }
  }

  // The last batch put out everything still pending, so output_words now holds every word of the
  // text in order and output_ids as many ids.
  std::string result = ensure_ending_period(merge_words_with_punc(output_words, output_ids, table), period_id, table);
  log::debug(kTarget, "✅ 标点添加完成: {}", result);
  return result;
}

}  // namespace pmx::transcribe_core::punctuation
