/*
 * Gives each history test its own database and a way to look at it from outside the repository.
 * GoogleTest builds one fixture object per test, so SetUp opens a pool below that object's scratch
 * directory and builds the repository on it. Checks can then go through raw or scalar, whose
 * separate connections see what has been committed rather than a write still in progress.
 */
#pragma once
// A migrated database in a scratch directory with a repository over it, and
// small builders for stored transcripts.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "history/sqlite_result_repository.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::history::test {

// Segments last 900 ms and start 1000 ms apart, so the second of two texts runs from 1000 to 1900.
inline TranscriptionResult transcript(std::string task_id, std::vector<std::string> texts,
                                      std::string file_name = "meeting.wav") {
  TranscriptionResult result;
  result.task_id = std::move(task_id);
  // Has to read file_name before the next line moves it away.
  result.file_path = "/media/" + file_name;
  result.file_name = std::move(file_name);
  result.file_kind = FileKind::Audio;
  result.file_size = 1234;
  result.created_at_ms = 1'700'000'000'000;
  result.completed_at_ms = 1'700'000'100'000;
  std::uint64_t at = 0;
  for (auto& text : texts) {
    result.segments.push_back(TranscriptionSegment::make(at, at + 900, std::nullopt, std::move(text)));
    at += 1000;
  }
  return result;
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::init_pool(root_ / "data");
    ASSERT_TRUE(pool) << pool.error();
    pool_ = std::make_unique<db::DatabasePool>(std::move(*pool));
    repo_ = std::make_shared<SqliteResultRepository>(*pool_);
  }
  void TearDown() override {
    repo_.reset();
    pool_.reset();
  }

  std::filesystem::path database_file() const { return root_ / "data" / "pelmarotix.db"; }

  // A connection outside the repository, for checks and for breaking things.
  SQLite::Database raw() const { return SQLite::Database(database_file().string(), SQLite::OPEN_READWRITE); }

  std::int64_t scalar(const std::string& sql) const {
    auto db = raw();
    SQLite::Statement q(db, sql);
    EXPECT_TRUE(q.executeStep()) << sql;
    return q.getColumn(0).getInt64();
  }

  // A failed ASSERT leaves just this helper, so the calling test runs on after it.
  void save_ok(const TranscriptionResult& result) {
    auto saved = repo_->save(result);
    ASSERT_TRUE(saved) << saved.error().debug();
  }

  pmx::test::ScratchDir root_{"history"};
  std::unique_ptr<db::DatabasePool> pool_;
  std::shared_ptr<SqliteResultRepository> repo_;
};

}  // namespace pmx::history::test
