// The search runs one pass per table with instr or an escaped LIKE instead
// of the straightforward correlated statement with lower() on both sides.
// They must answer the same set for any data and query.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "history/repository_fixture.hpp"
#include "history/text_rules.hpp"

namespace pmx::history {
namespace {

using test::RepositoryTest;

constexpr const char* kReference =
    "SELECT r.task_id FROM transcription_results r WHERE instr(lower(r.file_name), lower(?1)) > 0 OR EXISTS "
    "(SELECT 1 FROM transcription_segments s WHERE s.task_id = r.task_id AND instr(lower(s.text), lower(?1)) > 0)";

// Letters in both cases, non-ASCII letters with case, the LIKE wildcards and
// escape, spaces and CJK.
const std::vector<std::string> kAlphabet = {"a", "A", "b", "B", "z", "Z", "ä", "Ä", "é", "É", "%", "_", "\\",
                                            " ", "\u3000", "汉", "字", "1", ".", "'", "[", "*"};

std::string random_text(std::mt19937& rng, std::size_t max_length) {
  std::uniform_int_distribution<std::size_t> length(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (std::size_t i = length(rng); i > 0; --i) out += kAlphabet[pick(rng)];
  return out;
}

std::string flip_ascii_case(std::string text, std::mt19937& rng) {
  std::bernoulli_distribution flip(0.5);
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z' && flip(rng)) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && flip(rng)) c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

TEST_F(RepositoryTest, SearchAnswersLikeTheStraightforwardStatement) {
  std::mt19937 rng(20261217);
  std::vector<std::string> corpus;
  for (int r = 0; r < 120; ++r) {
    std::vector<std::string> texts;
    const int segments = r % 7;  // some records have no segment at all
    for (int s = 0; s < segments; ++s) texts.push_back(random_text(rng, 12));
    auto result = test::transcript(fmt::format("task-{:03}", r), texts, random_text(rng, 10));
    for (const auto& t : texts) corpus.push_back(t);
    corpus.push_back(result.file_name);
    save_ok(result);
  }

  std::vector<std::string> queries = {"", " ", "\u3000 ", "%", "_", "\\", "%%", "a%", "_b", "\\%", "%_\\",
                                      "ä", "Ä", "é", "A", "a", "汉字", " a ", "'", "[", "*"};
  std::uniform_int_distribution<std::size_t> pick_text(0, corpus.size() - 1);
  for (int i = 0; i < 300; ++i) {
    // Substrings of stored texts (with case variants) and random strings.
    const auto& source = corpus[pick_text(rng)];
    if (i % 3 != 0 && !source.empty()) {
      std::uniform_int_distribution<std::size_t> from(0, source.size() - 1);
      const auto begin = from(rng);
      std::uniform_int_distribution<std::size_t> len(1, std::min<std::size_t>(6, source.size() - begin));
      // Whole characters only: queries arrive as valid UTF-8.
      auto at_boundary = [&](std::size_t at) {
        while (at < source.size() && (static_cast<unsigned char>(source[at]) & 0xC0) == 0x80) ++at;
        return at;
      };
      const auto first = at_boundary(begin);
      const auto last = at_boundary(begin + len(rng));
      queries.push_back(flip_ascii_case(source.substr(first, last - first), rng));
    } else {
      queries.push_back(random_text(rng, 3));
    }
  }

  auto db = raw();
  SQLite::Statement reference(db, kReference);
  std::size_t non_empty = 0;
  for (const auto& query : queries) {
    const std::string trimmed(trim_white_space(query));
    reference.reset();
    reference.bind(1, trimmed);
    std::set<std::string> expected;
    while (reference.executeStep()) expected.insert(reference.getColumn(0).getString());

    auto ids = repo_->search(query);
    ASSERT_TRUE(ids) << ids.error().debug();
    const std::set<std::string> got(ids->begin(), ids->end());
    EXPECT_EQ(got.size(), ids->size()) << "duplicate ids for query [" << query << "]";
    EXPECT_EQ(got, expected) << "query [" << query << "]";
    if (!expected.empty() && expected.size() < 120) ++non_empty;
  }
  // The queries must exercise partial matches, not only all or nothing.
  EXPECT_GT(non_empty, queries.size() / 3);
}

}  // namespace
}  // namespace pmx::history
