/*
 * Checks an organising run from its prompt texts to the final Markdown. The tests drive it as a
 * caller would: next_round gives the messages to send, finish_round takes the answer, and output
 * has a value once the last answer is in. A short transcript needs one round; a longer one starts
 * with an outline, whose answer decides the topics and the section cuts for the rounds that
 * follow. Prompt texts are pinned by length and digest, and placeholder filling is tested
 * separately.
 */
#include "ai_content/run.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "ai_content/texts.hpp"

namespace pmx::ai_content {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Lines of `size` each: CJK characters count one, so sizes are exact.
std::vector<std::string> cjk_lines(std::size_t count, std::size_t size) {
  return std::vector<std::string>(count, repeat("字", size));
}

ai_content::Run run_of(std::vector<std::string> lines) { return Run(Snapshot{std::move(lines), {"p", "m"}, ""}); }

AiProviderOutput out(std::string content, std::string model = "m") {
  return AiProviderOutput{std::move(content), std::move(model), std::string("p"), std::string("P")};
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x08 becomes "08" and the result is 64 characters
  // long.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Removes line feeds at the end and nothing else. The result points into the caller's text, which
// must outlive it.
std::string_view trimmed(std::string_view t) {
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return t;
}

TEST(Texts, AreExactlyTheOnesSent) {
  struct Case {
    std::string_view name, text;
    std::size_t bytes;
    std::string_view sha256;
  };
  // Any edit to a prompt, even of one space, changes its digest, so the length and hash here have
  // to be updated together with the text.
  const Case cases[] = {
      {"rules", texts::ORGANIZE_RULES, 3375, "08705f586a595c2e39dfae30926019f476f651a32ca26b6b23e0d539ef6a91c3"},
      {"single", texts::SINGLE_PROMPT, 221, "f89b8fa7953868747b56150153a0d43caebe76b6c402d10c882ee31165ec6fa9"},
      {"outline", texts::OUTLINE_PROMPT, 1340, "3da1b7b5d0219916b3ea4b93c486f48fe11897c086482fb82d0e46e2fdb04b9a"},
      {"section", texts::SECTION_PROMPT, 669, "f5741604b4ab3ceefa6b6925efea854d5fa48186d062e7f401c04cddfe8504ad"},
      {"classify", texts::CLASSIFY_PROMPT, 1398, "d0758ccf794c16130ea5cd13d53d9450345984c40e09b835f11f2ec57e2298b1"},
      {"meeting", trimmed(texts::MEETING_TEMPLATE), 1581,
       "1c4c767cea77ada786bea193415456a13cb859f139410473acb5b51b58fe6cc9"},
      {"job_interview", trimmed(texts::JOB_INTERVIEW_TEMPLATE), 1785,
       "088a9132ebfd140b4d3bb3f1a3ad4d57df3c58f760c6e33d30d36c16a07863fc"},
      {"course", trimmed(texts::COURSE_TEMPLATE), 1317,
       "e6183c58ac53535c2f32209e68a2a93dd98acbfcb325a21ba9b9ec0338469a6b"},
      {"interview", trimmed(texts::INTERVIEW_TEMPLATE), 1723,
       "ec49199db9ff8522bc29fa33a3be589fd8e1b0f3e497114369890e9439aed6b8"},
      {"voice_memo", trimmed(texts::VOICE_MEMO_TEMPLATE), 1501,
       "fbb007fa1ee20ff32c5639bae8fa8e03df233c8ed769f75cb9bc8b2f66ef5445"},
      {"layout", texts::LAYOUT_TEXT, 798, "924ac6229274e89510e8d58b4e45c9eb08e911ad006621ff82398145e92800d7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    EXPECT_EQ(sha256_hex(c.text), c.sha256) << c.name;
  }
  // One backslash before the dollar sign, not two.
  EXPECT_NE(texts::LAYOUT_TEXT.find("写成 \\$）"), std::string_view::npos);
}

TEST(Fill, ReplacesOnlyKnownPlaceholdersAndNeverRescansValues) {
  struct Case {
    std::string_view tmpl, expected;
  };
  const Case cases[] = {
      {"a {{x}} b", "a X b"},
      {"{{x}}{{x}}", "XX"},
      {"{{nope}} {{x}}", "{{nope}} X"},
      {"tail {{x", "tail {{x"},
      {"{{ {{x}}", "{{ X"},  // " {{x" names nothing, so scanning goes on after the first "{{"
      {"{{t}}", "{{text}}"},     // a value holding a placeholder stays as it is
      {"", ""},
  };
  // The value of t is "{{text}}", and text is itself a known name, so a second pass over inserted
  // values would wrongly yield "T".
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, {{"x", "X"}, {"t", "{{text}}"}, {"text", "T"}}), c.expected) << c.tmpl;
}

TEST(OrganisingRun, ChoosesOneRoundUpTo8000) {
  struct Case {
    std::size_t ascii;
    bool single;
  };
  // ASCII counts as half, so 16000 letters measure exactly 8000 and fit one round, while 16001
  // round up to 8001 and need an outline first.
  for (const auto& c : {Case{16000, true}, Case{16001, false}}) {
    ai_content::Run run = run_of({std::string(c.ascii, 'a')});
    EXPECT_EQ(run.single(), c.single) << c.ascii;
    const auto round = run.next_round();
    ASSERT_TRUE(round);
    EXPECT_EQ(round->progress.stage, c.single ? AiProgress::Stage::Organizing : AiProgress::Stage::Outlining);
    EXPECT_EQ(round->effort, RoundEffort::Low);
    ASSERT_EQ(round->messages.size(), 1u);
    EXPECT_EQ(round->messages[0].role, "user");
  }
}

TEST(OrganisingRun, SingleRoundCarriesRulesAndTextAndEndsAfterOneAnswer) {
  // The second transcript line looks like a placeholder, to prove that transcript text goes into
  // the prompt untouched.
  ai_content::Run run = run_of({"发言人 1: 你好", "{{text}}"});
  const auto prompt = run.request(0).value();
  EXPECT_TRUE(prompt.starts_with("整理规则："));
  EXPECT_NE(prompt.find("规则。\n\n<transcript>\n发言人 1: 你好\n{{text}}\n</transcript>\n\n请整理"), std::string::npos);
  // A single run has only round 0, so there is no prompt at index 1, and no output until that
  // round is finished.
  EXPECT_FALSE(run.request(1));
  EXPECT_FALSE(run.output());
  ASSERT_TRUE(run.finish_round(out("# 结果\n")));
  EXPECT_FALSE(run.next_round());
  const auto result = run.output().value();
  EXPECT_EQ(result.content, "# 结果\n");  // as it came, not trimmed
  EXPECT_EQ(result.provider_name, "P");
  // One finished round contributes two messages, the prompt and the answer.
  const auto talk = run.conversation(1);
  ASSERT_EQ(talk.size(), 2u);
  EXPECT_EQ(talk[1], (ChatMessage{"assistant", "# 结果\n"}));
}

struct OutlineCase {
  std::string name;
  std::string reply;
  std::vector<Topic> topics;  // empty: refused
};

TEST(OrganisingRun, OutlineRepliesAreReadLeniently) {
  // Start and end are passed as text and written without quotes, so a case can produce numbers
  // such as -1 or 1.0.
  const auto entry = [](std::string_view t, std::string_view s, std::string_view e) {
    return fmt::format(R"({{"title":"{}","start":{},"end":{}}})", t, s, e);
  };
  const auto reply = [](std::vector<std::string> entries) {
    std::string joined;
    for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
    return R"({"sections":[)" + joined + R"(],"speakers":[],"terms":[]})";
  };
  const std::vector<OutlineCase> cases = {
      {"plain", reply({entry("A", "1", "5"), entry("B", "6", "10")}), {{"A", 1, 5}, {"B", 6, 10}}},
      {"prose and fence", "好的：\n```json\n" + reply({entry("A", "1", "5"), entry(" B ", "6", "10")}) + "\n```\n完毕",
       {{"A", 1, 5}, {"B", 6, 10}}},
      {"unsorted", reply({entry("B", "6", "10"), entry("A", "1", "5")}), {{"A", 1, 5}, {"B", 6, 10}}},
      {"bad entries dropped",
       reply({entry("neg", "-1", "3"), entry("frac", "1.0", "3"), entry("  ", "1", "3"), R"({"title":"s","start":"1","end":3})",
              entry("A", "1", "4")}),
       {{"A", 1, 10}}},
      {"end before expected", reply({entry("A", "1", "6"), entry("B", "3", "5"), entry("C", "7", "8")}),
       {{"A", 1, 6}, {"C", 7, 10}}},
      {"gap closed, last extended", reply({entry("A", "1", "3"), entry("B", "7", "8")}), {{"A", 1, 3}, {"B", 4, 10}}},
      {"past the end", reply({entry("A", "0", "99"), entry("B", "100", "200")}), {{"A", 1, 10}}},
      {"no braces", "sections: A 1-10", {}},
      {"braces reversed", "} {", {}},
      {"not JSON", "{sections: []}", {}},
      {"no usable entry", reply({entry("neg", "-1", "3")}), {}},
      {"sections not an array", R"({"sections":{"title":"A","start":1,"end":10}})", {}},
  };
  for (const auto& c : cases) {
    // Ten lines of 1000 with nine line feeds measure 10005, well over the 8000 of a single round.
    ai_content::Run run = run_of(cjk_lines(10, 1000));
    ASSERT_FALSE(run.single());
    const auto finished = run.finish_round(out(c.reply));
    if (c.topics.empty()) {
      ASSERT_FALSE(finished) << c.name;
      EXPECT_EQ(finished.error().code(), "416007");
      EXPECT_FALSE(run.outline()) << c.name;
      // A refused outline changes nothing in the run, so the caller gets the same outlining round
      // again.
      EXPECT_EQ(run.next_round()->progress.stage, AiProgress::Stage::Outlining) << c.name;
      continue;
    }
    ASSERT_TRUE(finished) << c.name;
    EXPECT_EQ(run.outline()->topics, c.topics) << c.name;
    // The answer is kept as received, with any prose and fence around the JSON, because later
    // rounds send it back as part of the conversation.
    EXPECT_EQ(run.outline()->answer, c.reply) << c.name;
  }
}

TEST(OrganisingRun, SectionsAreCutOnSizeAndPreferTopicStarts) {
  using Sections = std::vector<std::pair<std::size_t, std::size_t>>;
  // Three lines of 1000 measure 3001 with their separators, four 4002.
  ai_content::Run run = run_of(cjk_lines(10, 1000));
  ASSERT_TRUE(run.finish_round(out(R"({"sections":[{"title":"A","start":1,"end":5},{"title":"B","start":6,"end":10}]})")));
  EXPECT_EQ(run.outline()->sections, (Sections{{1, 3}, {4, 5}, {6, 8}, {9, 10}}));

  // A line is never split between sections here: this one measures 20000 and still forms a single
  // section of its own.
  ai_content::Run huge = run_of({repeat("字", 20000)});
  ASSERT_TRUE(huge.finish_round(out(R"({"sections":[{"title":"A","start":1,"end":1}]})")));
  EXPECT_EQ(huge.outline()->sections, (Sections{{1, 1}}));
  EXPECT_EQ(huge.next_round()->progress, (AiProgress{AiProgress::Stage::Section, 1, 1}));
}

TEST(OrganisingRun, SectionRoundsCarryTheWholeConversation) {
  ai_content::Run run = run_of(cjk_lines(10, 1000));
  const std::string outline = R"(提纲 {"sections":[{"title":"A","start":1,"end":5},{"title":"B","start":6,"end":10}]})";
  ASSERT_TRUE(run.finish_round(out(outline)));

  const auto second = run.request(2).value();
  EXPECT_TRUE(second.starts_with("第 2 节（S4–S5）原文：\n<section>\n[S4] "));
  // Topic A began in section 1, so its remainder in section 2 is marked as continued. Section 3
  // opens exactly where B starts, and its entry has no such mark.
  EXPECT_NE(second.find("本节包含的部分（来自提纲）：\n- S4–S5「A」（接上一节）\n\n请只整理"), std::string::npos);
  EXPECT_NE(run.request(3).value().find("- S6–S8「B」\n"), std::string::npos);
  // Index 0 is the outline and 1 to 4 are the sections, so 5 is past the end.
  EXPECT_FALSE(run.request(5));

  for (std::uint32_t k = 1; k <= 4; ++k) {
    const auto round = run.next_round().value();
    EXPECT_EQ(round.progress, (AiProgress{AiProgress::Stage::Section, k, 4}));
    EXPECT_EQ(round.effort, RoundEffort::None);
    // Round k repeats the k finished rounds, two messages each, and adds its own prompt: 3
    // messages for k = 1, 9 for k = 4.
    ASSERT_EQ(round.messages.size(), 2 * k + 1);
    EXPECT_EQ(round.messages[1], (ChatMessage{"assistant", outline}));
    EXPECT_EQ(round.messages.back().content, run.request(k).value());
    // Each answer names a different model, which makes it visible below that the output reports
    // the last one.
    ASSERT_TRUE(run.finish_round(out(fmt::format("## 第{}节", k), fmt::format("m{}", k))));
  }
  EXPECT_FALSE(run.next_round());
  // Only the section answers are joined, with a blank line between them; the outline answer stays
  // out of the document.
  EXPECT_EQ(run.markdown(), "## 第1节\n\n## 第2节\n\n## 第3节\n\n## 第4节");
  EXPECT_EQ(run.output()->model, "m4");
  // Five rounds are finished, the outline and four sections, at two messages each.
  EXPECT_EQ(run.conversation(run.next_index()).size(), 10u);
}

}  // namespace
}  // namespace pmx::ai_content
