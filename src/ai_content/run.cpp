/*
 * Drives the rounds that turn a transcript into markdown. Text within kSingleLimit takes one
 * round; longer text takes an outline round, whose reply is cut into topics and sections, and then
 * one round per section. The caller alternates next_round and finish_round until next_round
 * returns nothing, then takes output. Earlier prompts are not stored: conversation rebuilds them
 * through request from the snapshot and the outline, so request must give the same text for the
 * same round each time.
 */
#include "ai_content/run.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_content/lines.hpp"
#include "ai_content/texts.hpp"
#include "common/json_reader.hpp"
#include "common/utf8.hpp"

namespace pmx::ai_content {
namespace {

std::string_view rules() {
  std::string_view r = texts::ORGANIZE_RULES;
  while (!r.empty() && (r.back() == '\n' || r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.remove_suffix(1);
  return r;
}

std::string joined(const std::vector<std::string>& lines) {
  // Counts one newline between lines; the empty case is split off because size() - 1 would wrap
  // around.
  std::size_t total = lines.empty() ? 0 : lines.size() - 1;
  for (const auto& line : lines) total += line.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

struct Entry {
  std::uint64_t start;
  std::uint64_t end;
  std::string title;
};

// Negative numbers and floats, even 3.0, give nullopt, which makes outline_entries drop the entry.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Unusable items are skipped one by one, so a partly malformed outline still yields its good
// entries.
std::vector<Entry> outline_entries(const Json& reply) {
  std::vector<Entry> entries;
  const auto sections = reply.find("sections");
  if (sections == reply.end() || !sections->is_array()) return entries;
  for (const auto& item : *sections) {
    if (!item.is_object()) continue;
    const auto start = item.find("start"), end = item.find("end"), title = item.find("title");
    if (start == item.end() || end == item.end() || title == item.end() || !title->is_string()) continue;
    const auto s = non_negative_integer(*start), e = non_negative_integer(*end);
    const auto trimmed = trim_unicode(title->get_ref<const std::string&>());
    if (!s || !e || trimmed.empty()) continue;
    entries.push_back({*s, *e, std::string(trimmed)});
  }
  // Stability matters for equal starts: the entry first in the reply claims its lines first in
  // finish_round.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
  return entries;
}

// Sections grow while their size stays within the limit and end early at a
// topic start rather than inside a topic. Prefix sums keep each window O(1).
std::vector<std::pair<std::size_t, std::size_t>> cut_sections(const std::vector<std::string>& lines,
                                                              const std::vector<Topic>& topics) {
  const std::size_t n = lines.size();
  std::vector<std::size_t> prefix(n + 1, 0);
  // Lines are numbered from 1, so the sum of lines a to b is prefix[b] - prefix[a - 1].
  for (std::size_t i = 1; i <= n; ++i) prefix[i] = prefix[i - 1] + text_size(lines[i - 1]);
  std::vector<std::size_t> starts;
  starts.reserve(topics.size());
  for (const auto& topic : topics) starts.push_back(topic.start);

  std::vector<std::pair<std::size_t, std::size_t>> sections;
  std::size_t first = 1;
  for (std::size_t j = 2; j <= n; ++j) {
    const std::size_t gaps = j - first;
    // Joins between lines count half a unit each, rounded up: 3 gaps add 3 - 1 = 2.
    const std::size_t w = prefix[j] - prefix[first - 1] + gaps - gaps / 2;
    if (w <= kSectionLimit) continue;
    std::size_t cut = j;
    // The largest topic start t with first < t <= j.
    auto it = std::upper_bound(starts.begin(), starts.end(), j);
    // The binary search needs ascending starts, which finish_round guarantees. A start equal to
    // `first` is passed over, as cutting there would give an empty section. With first 1, starts 1
    // and 6, and j 9, the cut is 6 and the section 1 to 5.
    if (it != starts.begin() && *std::prev(it) > first) cut = *std::prev(it);
    sections.emplace_back(first, cut - 1);
    first = cut;
  }
  sections.emplace_back(first, n);
  return sections;
}

}  // namespace

// Both bounds are 1-based and inclusive; a start beyond the end gives empty text.
std::string numbered(const std::vector<std::string>& lines, std::size_t start, std::size_t end) {
  std::string out;
  for (std::size_t i = start; i <= end; ++i) {
    if (i != start) out.push_back('\n');
    fmt::format_to(std::back_inserter(out), "[S{}] {}", i, lines[i - 1]);
  }
  return out;
}

// Works in one pass and never rescans inserted values, so a transcript that itself contains
// "{{text}}" is left as it is.
std::string fill(std::string_view tmpl, std::initializer_list<Placeholder> pairs) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const auto open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    const auto close = tmpl.find("}}", open + 2);
    if (close != std::string_view::npos) {
      const auto name = tmpl.substr(open + 2, close - open - 2);
      const auto match = std::find_if(pairs.begin(), pairs.end(), [&](const Placeholder& p) { return p.name == name; });
      if (match != pairs.end()) {
        out.append(match->value);
        pos = close + 2;
        continue;
      }
    }
    // An unknown or unclosed placeholder keeps its braces, and the scan resumes right behind them,
    // so a real one further in is still found. With k as 3, "{{x {{k}}" becomes "{{x 3".
    out.append("{{");
    pos = open + 2;
  }
  if (pos < tmpl.size()) out.append(tmpl.substr(pos));
  return out;
}

// single_ is computed from snapshot_, not from the moved-from parameter, so snapshot_ must be
// declared before single_.
Run::Run(Snapshot snapshot) : snapshot_(std::move(snapshot)), single_(lines_size(snapshot_.lines) <= kSingleLimit) {}

std::optional<std::string> Run::request(std::size_t k) const {
  const auto& lines = snapshot_.lines;
  if (single_) {
    if (k != 0) return std::nullopt;
    const auto text = joined(lines);
    return fill(texts::SINGLE_PROMPT, {{"rules", rules()}, {"text", text}});
  }
  if (k == 0) {
    const auto text = numbered(lines, 1, lines.size());
    return fill(texts::OUTLINE_PROMPT, {{"rules", rules()}, {"text", text}});
  }
  // Round 0 is the outline, so round k belongs to sections[k - 1], and k past the last section
  // ends the run.
  if (!outline_ || k > outline_->sections.size()) return std::nullopt;
  const auto [s, e] = outline_->sections[k - 1];
  std::string topics;
  for (const auto& topic : outline_->topics) {
    // Lists the topics that overlap the section, clamped to it. For section 5 to 8, a topic 3 to 6
    // appears as S5–S6 with the note that it continues from the previous section.
    if (topic.start > e || topic.end < s) continue;
    if (!topics.empty()) topics.push_back('\n');
    fmt::format_to(std::back_inserter(topics), "- S{}\u2013S{}「{}」{}", std::max(topic.start, s),
                   std::min(topic.end, e), topic.title, topic.start < s ? "（接上一节）" : "");
  }
  const auto k_text = std::to_string(k), start = std::to_string(s), end = std::to_string(e);
  const auto text = numbered(lines, s, e);
  return fill(texts::SECTION_PROMPT,
              {{"k", k_text}, {"start", start}, {"end", end}, {"text", text}, {"topics", topics}});
}

// Does no range check; conversation keeps i below next_index(). The outline reply lives in
// outline_, which shifts the section answers in rounds_ by one.
std::string_view Run::answer(std::size_t i) const {
  if (single_) return rounds_[i].content;
  if (i == 0) return outline_->answer;
  return rounds_[i - 1].content;
}

std::vector<ChatMessage> Run::conversation(std::size_t k) const {
  std::vector<ChatMessage> out;
  // The extra place is for the prompt that next_round appends.
  out.reserve(2 * k + 1);
  for (std::size_t i = 0; i < k && i < next_index(); ++i) {
    out.push_back({"user", request(i).value_or(std::string())});
    out.push_back({"assistant", std::string(answer(i))});
  }
  return out;
}

std::optional<Round> Run::next_round() const {
  const std::size_t k = next_index();
  auto prompt = request(k);
  if (!prompt) return std::nullopt;
  Round round;
  if (single_) {
    round.progress = {AiProgress::Stage::Organizing};
    round.effort = RoundEffort::Low;
  } else if (!outline_) {
    round.progress = {AiProgress::Stage::Outlining};
    round.effort = RoundEffort::Low;
  } else {
    round.progress = {AiProgress::Stage::Section, static_cast<std::uint32_t>(k),
                      static_cast<std::uint32_t>(outline_->sections.size())};
    round.effort = RoundEffort::None;
  }
  round.messages = conversation(k);
  round.messages.push_back({"user", std::move(*prompt)});
  return round;
}

// The outline reply goes to outline_ and not to rounds_, which keeps its JSON out of markdown().
// On failure no member has changed, so next_round offers the outline round again.
std::expected<void, AiContentError> Run::finish_round(AiProviderOutput output) {
  if (single_ || outline_) {
    rounds_.push_back(std::move(output));
    return {};
  }
  const std::string& reply = output.content;
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open > close)
    return std::unexpected(AiContentError(AiKind::InvalidOutput, "outline without a brace pair"));
  const auto bounded = json::parse_bounded<Json>(std::string_view(reply).substr(open, close - open + 1));
  if (!bounded) return std::unexpected(AiContentError(AiKind::InvalidOutput, "outline is not JSON"));
  const Json& parsed = *bounded;

  const std::size_t n = snapshot_.lines.size();
  std::vector<Topic> topics;
  // An entry's own start only decides the order; each topic begins where the last one ended, which
  // closes gaps and overlaps. With 10 lines, entries 1–4, 3–3 and 6–9 become topics 1–4 and 5–9,
  // and the last is then stretched to 10.
  std::uint64_t expected = 1;
  for (auto& entry : parsed.is_object() ? outline_entries(parsed) : std::vector<Entry>{}) {
    if (expected > n) break;
    if (entry.end < expected) continue;
    // Clamping before the addition below also keeps a huge end from overflowing.
    const std::uint64_t end = std::min<std::uint64_t>(entry.end, n);
    topics.push_back({std::move(entry.title), static_cast<std::size_t>(expected), static_cast<std::size_t>(end)});
    expected = end + 1;
  }
  if (topics.empty()) return std::unexpected(AiContentError(AiKind::InvalidOutput, "outline without a usable section"));
  topics.back().end = n;

  Outline outline;
  outline.sections = cut_sections(snapshot_.lines, topics);
  outline.answer = reply;
  // Moved only now because cut_sections above still reads the topics.
  outline.topics = std::move(topics);
  outline_ = std::move(outline);
  return {};
}

std::string Run::markdown() const {
  std::string out;
  for (std::size_t i = 0; i < rounds_.size(); ++i) {
    if (i) out += "\n\n";
    out += rounds_[i].content;
  }
  return out;
}

// Fields other than content come from the last finished round. A run with only its outline done
// has no rounds yet and fails here.
std::expected<AiProviderOutput, AiContentError> Run::output() const {
  if (rounds_.empty()) return std::unexpected(AiContentError(AiKind::InvalidOutput, "no finished round"));
  AiProviderOutput out = rounds_.back();
  out.content = markdown();
  return out;
}

}  // namespace pmx::ai_content
