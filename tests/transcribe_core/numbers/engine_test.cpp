// The rule engine around the rules: fragments, the guard, overlap resolution,
// replacement, the blacklist, configuration and concurrent use.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "transcribe_core/numbers/guard.hpp"
#include "transcribe_core/numbers/numbers.hpp"
#include "transcribe_core/numbers/protector/blacklist.hpp"
#include "transcribe_core/numbers/replace.hpp"
#include "transcribe_core/numbers/resolver.hpp"
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/token.hpp"

namespace pmx::transcribe_core::numbers {
namespace {

using Covered = std::pair<std::string, std::string>;  // (candidate text, covered input)

// The start and end are byte offsets into the UTF-8 text, end exclusive; a Chinese numeral takes
// three bytes, which is why many ranges below are multiples of 3.
Candidate candidate(std::string text, std::size_t start, std::size_t end, std::uint16_t priority,
                    std::string_view id = "test") {
  return Candidate{std::move(text), id, start, end, priority};
}

std::vector<std::string> texts(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.text);
  return out;
}

// Fragments as the text they cover.
std::vector<std::string> fragments_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& f : find_numeric_fragments(tokenize(text))) out.push_back(text.substr(f.start, f.end - f.start));
  return out;
}

// What one rule proposes for a text, as (text, covered input) in finding order.
std::vector<Covered> proposals(const NormalizeRule& rule, const std::string& text) {
  // The rule runs alone here, without guard or overlap resolution, so the result can hold
  // candidates that normalize would drop.
  const auto& normalizer = *NUMBER_NORMALIZER;
  const auto tokens = tokenize(text);
  const NormalizeContext context{text, tokens, {}, normalizer, normalizer.parser()};
  std::vector<Candidate> found;
  rule.find(context, found);
  std::vector<Covered> out;
  for (const auto& c : found) {
    // The resolver ranks by the priority stored in the candidate, so a rule has to stamp its own
    // values on what it proposes.
    EXPECT_EQ(c.rule_id, rule.id());
    EXPECT_EQ(c.priority, rule.priority());
    out.emplace_back(c.text, text.substr(c.start, c.end - c.start));
  }
  return out;
}

ChineseNumberNormalizer normalizer_with(NormalizerConfig config) {
  ChineseNumberNormalizerBuilder builder;
  builder.config = std::move(config);
  // The core rules are added and the normalizer is built from a moved builder: it is used up here,
  // so the configuration has to be set before.
  return std::move(builder).with_default_core_rules().build();
}

TEST(Tokenize, GivesByteOffsetsPerCharacterAndSurvivesBrokenUtf8) {
  const auto tokens = tokenize("a三😀");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1].start, 1u);
  EXPECT_EQ(tokens[1].end, 4u);
  EXPECT_EQ(tokens[1].ch, U'三');
  EXPECT_EQ(tokens[2].end, 8u);
  EXPECT_EQ(tokens[2].ch, U'😀');

  const std::string broken = "三\xE4\xB8二\xFF";  // truncated sequence, stray byte
  const auto bad = tokenize(broken);
  // Each invalid byte becomes a token of its own: 三, E4, B8, 二 and FF make five.
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(bad[1].ch, char32_t{0xFFFD});
  EXPECT_EQ(bad.back().end, broken.size());
  // U+FFFD stands in the token only; the output keeps the original bytes, and numerals next to a
  // bad byte are still rewritten.
  EXPECT_EQ(NUMBER_NORMALIZER->normalize(broken), broken);
  EXPECT_EQ(NUMBER_NORMALIZER->normalize("二十三\xFF"), "23\xFF");
}

TEST(NumericFragments, CoverNumeralRunsWithTheirDateAndClockWords) {
  EXPECT_EQ(fragments_of("星期三开会"), std::vector<std::string>{});
  EXPECT_EQ(fragments_of("礼拜二和周五"), std::vector<std::string>{});
  EXPECT_EQ(fragments_of("三分之一和百分之五十"), (std::vector<std::string>{"三分之一", "百分之五十"}));
  // Year, month and day words join a fragment when they link numerals in a full date; a lone 年, 月
  // or 号 stays outside, as the cases with 二零二四年 and 五月和八号 show.
  EXPECT_EQ(fragments_of("二零二四年五月三日到了"), std::vector<std::string>{"二零二四年五月三日"});
  EXPECT_EQ(fragments_of("二零二四年"), std::vector<std::string>{"二零二四"});
  // 分 joins the fragment in a clock time such as 三点五分, but after a lone numeral it stays outside.
  EXPECT_EQ(fragments_of("三点五分"), std::vector<std::string>{"三点五分"});
  EXPECT_EQ(fragments_of("三分"), std::vector<std::string>{"三"});
  EXPECT_EQ(fragments_of("三点十五秒过"), std::vector<std::string>{"三点十五秒"});
  EXPECT_EQ(fragments_of("五月和八号"), (std::vector<std::string>{"五", "八"}));
}

TEST(FragmentGuard, DropsCandidatesThatCutAFragment) {
  const std::string text = "二十三";  // one fragment, bytes 0..9
  const auto fragments = find_numeric_fragments(tokenize(text));
  // Taking bytes 0 to 6 would leave 20三, and 6 to 9 would leave 二十3; a candidate that overlaps a
  // fragment has to cover it whole.
  EXPECT_TRUE(cuts_fragment(candidate("20", 0, 6, 1), fragments));
  EXPECT_TRUE(cuts_fragment(candidate("3", 6, 9, 1), fragments));
  EXPECT_FALSE(cuts_fragment(candidate("23", 0, 9, 1), fragments));
  const std::vector<ByteRange> several = {{0, 3}, {6, 9}, {12, 15}};
  // A candidate may span several fragments as long as it holds each one whole, here 0 to 3 and 6
  // to 9.
  EXPECT_FALSE(cuts_fragment(candidate("x", 0, 9, 1), several));
  EXPECT_FALSE(cuts_fragment(candidate("x", 3, 6, 1), several));   // touches none
  EXPECT_TRUE(cuts_fragment(candidate("x", 3, 13, 1), several));   // last one cut at its end
  EXPECT_TRUE(cuts_fragment(candidate("x", 7, 15, 1), several));   // first one cut at its start
}

TEST(ResolveOverlaps, RanksByPriorityThenLengthThenStart) {
  // A longer candidate of lower priority loses to a shorter one of higher priority.
  auto accepted = resolve_overlaps({candidate("long", 0, 9, 400), candidate("short", 3, 6, 500)}, {});
  EXPECT_EQ(texts(accepted), std::vector<std::string>{"short"});
  // Equal priority: the longer wins; equal length: the earlier start wins.
  accepted = resolve_overlaps({candidate("a", 3, 6, 500), candidate("b", 0, 9, 500)}, {});
  EXPECT_EQ(texts(accepted), std::vector<std::string>{"b"});
  accepted = resolve_overlaps({candidate("late", 3, 9, 500), candidate("early", 0, 6, 500)}, {});
  EXPECT_EQ(texts(accepted), std::vector<std::string>{"early"});
  // Same range and priority: the one proposed first wins.
  accepted = resolve_overlaps({candidate("first", 0, 3, 500), candidate("second", 0, 3, 500)}, {});
  EXPECT_EQ(texts(accepted), std::vector<std::string>{"first"});
  // Survivors come back sorted by start.
  accepted = resolve_overlaps({candidate("z", 9, 12, 900), candidate("y", 0, 3, 100), candidate("x", 3, 6, 500)}, {});
  // z has the highest priority and is accepted first, yet comes back last; ranges that merely
  // meet, such as 0 to 3 and 3 to 6, do not clash.
  EXPECT_EQ(texts(accepted), (std::vector<std::string>{"y", "x", "z"}));
}

TEST(ResolveOverlaps, LargeInputsAcceptTheSameAsTheLinearScan) {
  // Many overlapping candidates (the ordered-map path) against pairs of them
  // (the linear path), which must agree on every pair.
  std::vector<Candidate> many;
  // Starts lie 2 apart while lengths run from 3 to 6, so each candidate overlaps the next. For s =
  // 5 the range is 10 to 14 with priority 2.
  for (std::size_t s = 0; s < 60; ++s) {
    many.push_back(candidate(std::to_string(s), s * 2, s * 2 + 3 + s % 4, static_cast<std::uint16_t>(s % 3)));
  }
  const auto big = resolve_overlaps(many, {});
  std::vector<Candidate> linear;
  auto ranked = many;
  // The expected result is worked out here by a plain greedy scan with the same ranking. A stable
  // sort keeps candidates that tie on the three keys in proposal order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.end - a.start != b.end - b.start) return a.end - a.start > b.end - b.start;
    return a.start < b.start;
  });
  for (const auto& c : ranked) {
    const bool clash = std::any_of(linear.begin(), linear.end(),
                                   [&](const Candidate& a) { return a.start < c.end && c.start < a.end; });
    if (!clash) linear.push_back(c);
  }
  std::stable_sort(linear.begin(), linear.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  EXPECT_EQ(texts(big), texts(linear));
  for (std::size_t k = 1; k < big.size(); ++k) EXPECT_LE(big[k - 1].end, big[k].start);
}

TEST(ResolveOverlaps, DropsCandidatesTouchingProtectedRanges) {
  const std::vector<Candidate> candidates = {candidate("a", 0, 3, 1), candidate("b", 3, 6, 1),
                                             candidate("c", 6, 9, 1), candidate("d", 40, 43, 1)};
  const std::vector<ProtectedRange> few = {{"blacklist", 4, 5}};
  EXPECT_EQ(texts(resolve_overlaps(candidates, few)), (std::vector<std::string>{"a", "c", "d"}));
  // More than eight ranges take the sorted path; the result must not change.
  std::vector<ProtectedRange> many = {{"blacklist", 4, 5}};
  for (std::size_t k = 0; k < 10; ++k) many.push_back({"blacklist", 100 + k, 101 + k});
  // The range 30 to 41 reaches one byte into d, so d is dropped as well. It starts before the
  // ranges at 100 and over, so the sorted path has to put it in order first.
  many.push_back({"blacklist", 30, 41});  // long range listed last
  EXPECT_EQ(texts(resolve_overlaps(candidates, many)), (std::vector<std::string>{"a", "c"}));
}

TEST(ApplyReplacements, SplicesInOnePassOrBackToFrontWithInsertions) {
  EXPECT_EQ(apply_replacements("abcdef", {candidate("X", 1, 2, 1), candidate("YYY", 3, 5, 1)}), "aXcYYYf");
  EXPECT_EQ(apply_replacements("abc", {}), "abc");
  // Ranges with equal start and end remove nothing and only insert, at offset 0 as well as at 3,
  // the end of the text.
  EXPECT_EQ(apply_replacements("abc", {candidate("<", 0, 0, 1), candidate("-", 1, 2, 1), candidate(">", 3, 3, 1)}),
            "<a-c>");
}

TEST(Builder, SortsRulesByPriorityAndPutsTheBlacklistFirst) {
  const auto& normalizer = *NUMBER_NORMALIZER;
  std::vector<std::string> order;
  for (const auto& rule : normalizer.rules()) order.push_back(std::string(rule->id()) + ":" + std::to_string(rule->priority()));
  EXPECT_EQ(order, (std::vector<std::string>{"mixed_code:900", "percent:850", "permille:850", "fraction:830",
                                             "date:800", "ip:790", "decimal:780", "time:700", "digit_sequence:600",
                                             "measure:550", "abbr_number:500", "full_number:400"}));
  ASSERT_EQ(normalizer.protectors().size(), 1u);
  EXPECT_EQ(normalizer.protectors()[0]->id(), "blacklist");
  EXPECT_EQ(normalizer.config().min_digit_sequence_len, 3u);

  // Without the core rules nothing is protected or rewritten.
  const auto bare = ChineseNumberNormalizerBuilder{}.build();
  EXPECT_TRUE(bare.protectors().empty());
  EXPECT_EQ(bare.normalize("二十三"), "二十三");
}

// A rule that proposes a fixed candidate, to check that earlier rules of equal
// priority stay in front of the core rules.
class FixedRule final : public NormalizeRule {
 public:
  std::string_view id() const override { return "fixed"; }
  std::uint16_t priority() const override { return 400; }
  void find(const NormalizeContext& context, std::vector<Candidate>& out) const override {
    // The candidate covers the whole input, as full_number's 23 does for 二十三. Priority, length and
    // start are then equal, and the order of proposal decides.
    out.push_back({"二三", id(), 0, context.text.size(), priority()});
  }
};

TEST(Builder, RulesAddedBeforeTheCoreRulesWinTiesWithThem) {
  ChineseNumberNormalizerBuilder builder;
  builder.rules.push_back(std::make_unique<FixedRule>());
  const auto normalizer = std::move(builder).with_default_core_rules().build();
  // Eleven core rules rank above 400 and take the indexes 0 to 10, so fixed is at 11 and
  // full_number comes after it.
  EXPECT_EQ(normalizer.rules()[11]->id(), "fixed");  // equal priority with full_number, inserted first
  EXPECT_EQ(normalizer.normalize("二十三"), "二三");
}

TEST(Blacklist, ProtectsEveryOccurrenceAndBlocksCandidatesTouchingIt) {
  NormalizerConfig config;
  config.blacklist = {"", "一五", "一五"};
  const auto normalizer = normalizer_with(config);
  ASSERT_EQ(normalizer.protectors().size(), 1u);
  EXPECT_EQ(normalizer.normalize("一五一五得二十三"), "一五一五得23");
  EXPECT_EQ(normalizer.normalize("幺三一五零"), "幺三一五零");  // the digit run touches 一五
  EXPECT_EQ(normalizer.normalize("十一五"), "十一五");

  const auto tokens = tokenize("一一一一");
  std::vector<ProtectedRange> ranges;
  const BlacklistProtector protector({"一一"});
  protector.find_protected_ranges({"一一一一", tokens, normalizer}, ranges);
  // After a match the search goes on behind it: 0 to 6 and 6 to 12 are found, but not 3 to 9.
  ASSERT_EQ(ranges.size(), 2u);  // occurrences of one word never overlap
  EXPECT_EQ(ranges[1].start, 6u);
  EXPECT_EQ(ranges[1].protector_id, "blacklist");
}

TEST(Config, LiangAndMinimumLengthChangeCodesAndDigitRuns) {
  EXPECT_EQ(NUMBER_NORMALIZER->normalize("一两三"), "一两三");
  EXPECT_EQ(NUMBER_NORMALIZER->normalize("A两B"), "A两B");
  NormalizerConfig config;
  config.digit_sequence_allow_liang = true;
  config.mixed_code_allow_liang = true;
  config.min_digit_sequence_len = 2;
  const auto normalizer = normalizer_with(config);
  EXPECT_EQ(normalizer.normalize("一两三"), "123");
  EXPECT_EQ(normalizer.normalize("A两B"), "A2B");
  EXPECT_EQ(normalizer.normalize("一二"), "12");
}

TEST(CoreRules, ProposeBothReadingsWhereTheGuardOrOverlapDecides) {
  // Both readings have priority 850, so the longer one, with its sign, wins in overlap resolution.
  EXPECT_EQ(proposals(PercentRule{}, "负百分之五"),
            (std::vector<Covered>{{"-5%", "负百分之五"}, {"5%", "百分之五"}}));
  // 一百分之五 can be read as five hundredths or as 一 followed by 5%. The percent rule ranks higher,
  // 850 against 830, but its range leaves the first 一 behind.
  EXPECT_EQ(proposals(FractionRule{}, "一百分之五"), (std::vector<Covered>{{"5/100", "一百分之五"}}));
  EXPECT_EQ(proposals(PercentRule{}, "一百分之五"), (std::vector<Covered>{{"5%", "百分之五"}}));
  // abbr_number stops before 百. At priority 500 it would beat full_number at 400 and give 1200百 if
  // nothing dropped it; the guard is there for such cuts.
  EXPECT_EQ(proposals(AbbrNumberRule{}, "一千二百"), (std::vector<Covered>{{"1200", "一千二"}}));
  EXPECT_EQ(proposals(FullNumberRule{}, "一千二百"), (std::vector<Covered>{{"1200", "一千二百"}, {"200", "二百"}}));
  EXPECT_EQ(proposals(TimeRule{}, "三点钟"), (std::vector<Covered>{{"3点", "三点"}}));
  EXPECT_EQ(proposals(TimeRule{}, "三点零五"), std::vector<Covered>{});
  EXPECT_EQ(proposals(DecimalRule{}, "下午三点五分"), std::vector<Covered>{});
  EXPECT_EQ(proposals(MeasureRule{}, "三十公里"), std::vector<Covered>{});
  // The two rules cover the same bytes, so priority decides: 35000 from abbr_number at 500 beats
  // 30005 from full_number at 400.
  EXPECT_EQ(proposals(FullNumberRule{}, "三万五"), (std::vector<Covered>{{"30005", "三万五"}}));
  EXPECT_EQ(proposals(AbbrNumberRule{}, "三万五"), (std::vector<Covered>{{"35000", "三万五"}}));
  EXPECT_EQ(proposals(IpRule{}, "一百九十二点一百六十八点一点一"), std::vector<Covered>{});
  // Digits read one by one keep their leading zeros, 零零一 giving 001, while 十 gives 10. The line
  // above shows that a spelled-out 一百九十二 is not taken.
  EXPECT_EQ(proposals(IpRule{}, "地址是192点168点零零一点十"), (std::vector<Covered>{{"192.168.001.10", "192点168点零零一点十"}}));
  EXPECT_EQ(proposals(MixedCodeRule{}, "型号X一B五"), (std::vector<Covered>{{"X1B5", "X一B五"}}));
}

TEST(NumberNormalizer, NumeralHeavyNoiseStaysValidText) {
  // Dense mixes of numerals and rule words reach the rules' corner cases; the
  // output must stay valid UTF-8 and the call must be deterministic.
  const std::u32string alphabet = U"〇一二两三四五六七八九零幺十百千万亿负点分之年月日号时半秒钟整块度米公里滴周星期下午天.0A-_ ";
  std::uint32_t state = 7;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // The fixed seed makes each run produce the same texts; the unsigned arithmetic wraps at 32
    // bits by definition.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat in short cycles, so the upper half is used. Lengths
    // run from 0 to 23.
    const std::size_t length = (state >> 16) % 24;
    for (std::size_t k = 0; k < length; ++k) {
      state = state * 1664525u + 1013904223u;
      text += rule_support::utf8(alphabet[(state >> 16) % alphabet.size()]);
    }
    const std::string out = NUMBER_NORMALIZER->normalize(text);
    // The input is built from whole characters, so U+FFFD in the output would mean that a
    // replacement cut through the bytes of one.
    for (const auto& token : tokenize(out)) ASSERT_NE(token.ch, char32_t{0xFFFD}) << text;
    ASSERT_EQ(NUMBER_NORMALIZER->normalize(text), out) << text;
  }
}

TEST(NumberNormalizer, SameResultsFromEightThreadsAsFromOne) {
  const std::vector<std::string> inputs = {"下午三点五分开会", "二零二四年五月一日", "百分之三点五", "三万五",
                                           "一九二点一六八点一点一", "他跑了三公里", "一点一滴", "负三点五"};
  std::vector<std::string> expected;
  for (const auto& text : inputs) expected.push_back(NUMBER_NORMALIZER->normalize(text));

  constexpr int kThreads = 8;
  constexpr int kCalls = 10000;
  // Each thread counts in its own element, so no lock is needed; the counts are read after the
  // join.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the other locals are captured by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kCalls; ++k) {
        // Adding t shifts the starting text, so threads at the same k work on different inputs: at
        // k = 0 thread 3 takes inputs[3].
        const std::size_t which = static_cast<std::size_t>(k + t) % inputs.size();
        if (NUMBER_NORMALIZER->normalize(inputs[which]) != expected[which]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace pmx::transcribe_core::numbers
