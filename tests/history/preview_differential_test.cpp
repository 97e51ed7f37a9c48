// The list reads each record's preview from its row, where the database's
// triggers keep it. Whatever changes the segments (saves, text edits, other
// writers of the file, deletions), the stored previews must equal what the
// statement that works them out from the segments gives.
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "history/repository_fixture.hpp"

namespace pmx::history {
namespace {

using test::RepositoryTest;

constexpr const char* kReference =
    "SELECT task_id, coalesce((SELECT substr(group_concat(text, ' '), 1, 120) FROM (SELECT text FROM "
    "transcription_segments s WHERE s.task_id = r.task_id ORDER BY segment_index LIMIT 10)), '') "
    "FROM transcription_results r";

// Short and long texts, CJK (three bytes a character), spaces, an empty one.
const std::vector<std::string> kWords = {"a", "meeting", "汉字", "", " ", "straße", "会议记录", "0123456789"};

std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> words(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string out;
  for (std::size_t i = words(rng); i > 0; --i) out += kWords[pick(rng)];
  return out;
}

class Previews : public RepositoryTest {
 protected:
  std::map<std::string, std::string> reference() const {
    auto db = raw();
    SQLite::Statement q(db, kReference);
    std::map<std::string, std::string> out;
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getString();
    return out;
  }
  std::map<std::string, std::string> listed() const {
    std::map<std::string, std::string> out;
    const auto items = repo_->list();
    EXPECT_TRUE(items);
    if (items)
      for (const auto& item : *items) out[item.task_id] = item.preview;
    return out;
  }
};

TEST_F(Previews, ListedPreviewsFollowEveryChangeOfTheSegments) {
  std::mt19937 rng(20261219);
  std::vector<TranscriptionResult> saved;
  for (int r = 0; r < 60; ++r) {
    std::vector<std::string> texts;
    for (int s = r % 16; s > 0; --s) texts.push_back(random_text(rng));  // 0 to 15 segments
    saved.push_back(test::transcript(fmt::format("task-{:02}", r), texts));
    save_ok(saved.back());
  }
  ASSERT_EQ(listed(), reference());

  // Edits of texts inside and beyond the first ten segments, one edit or many.
  for (auto& record : saved) {
    if (record.segments.empty()) continue;
    std::vector<SegmentTextEdit> edits;
    std::uniform_int_distribution<std::size_t> pick(0, record.segments.size() - 1);
    for (int e = 0; e < 3; ++e) edits.push_back({record.segments[pick(rng)].id, random_text(rng)});
    ASSERT_TRUE(repo_->update_segment_texts(record.task_id, edits));
  }
  ASSERT_EQ(listed(), reference());

  // Another writer of the file: segments inserted, moved, edited and deleted
  // directly, and a record deleted with its segments.
  {
    auto db = raw();
    db.exec("PRAGMA foreign_keys = ON");
    db.exec("INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, text) "
            "VALUES ('extra-0', 'task-00', 0, 0, 1, 'now the only one')");
    db.exec("UPDATE transcription_segments SET segment_index = segment_index + 100 "
            "WHERE task_id = 'task-03' AND segment_index = 0");
    db.exec("UPDATE transcription_segments SET text = upper(text) WHERE task_id = 'task-05'");
    db.exec("DELETE FROM transcription_segments WHERE task_id = 'task-07' AND segment_index IN (1, 4)");
    db.exec("DELETE FROM transcription_segments WHERE task_id = 'task-09'");
  }
  ASSERT_TRUE(repo_->delete_result("task-11"));
  const auto after = listed();
  EXPECT_EQ(after, reference());
  EXPECT_EQ(after.at("task-00"), "now the only one");
  EXPECT_EQ(after.at("task-09"), "");
  EXPECT_FALSE(after.contains("task-11"));
}

}  // namespace
}  // namespace pmx::history
