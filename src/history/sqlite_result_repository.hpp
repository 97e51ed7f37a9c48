#pragma once
// The ResultRepository over the application's SQLite pool. It holds the pool
// handle and nothing else: no cache, no lock; the database orders concurrent
// changes. Writers that change several rows hold one connection for an
// IMMEDIATE transaction, so a second writer waits on the busy time-out.
#include "db/pool.hpp"
#include "history/result_repository.hpp"

namespace pmx::history {

class SqliteResultRepository final : public ResultRepository {
 public:
  explicit SqliteResultRepository(db::DatabasePool pool) : pool_(std::move(pool)) {}

  HistoryResult<void> save(const TranscriptionResult& result) override;
  HistoryResult<void> save_with_usage(const TranscriptionResult& result, UsageSource source,
                                      std::uint64_t duration_ms) override;
  HistoryResult<std::optional<TranscriptionResult>> get(const std::string& task_id) override;
  HistoryResult<std::optional<std::string>> file_path(const std::string& task_id) override;
  HistoryResult<std::vector<HistoryItem>> list() override;
  HistoryResult<std::vector<std::string>> search(const std::string& query) override;
  HistoryResult<TranscriptSummary> summary(const std::string& task_id) override;
  HistoryResult<void> rename(const std::string& task_id, const std::string& file_name) override;
  HistoryResult<std::vector<std::string>> rename_speaker(const std::string& task_id,
                                                         const std::vector<std::string>& segment_ids,
                                                         const std::string& name, bool apply_to_all) override;
  HistoryResult<void> update_segment_texts(const std::string& task_id,
                                           const std::vector<SegmentTextEdit>& edits) override;
  HistoryResult<void> delete_result(const std::string& task_id) override;
  void record_usage(UsageSource source, std::uint64_t duration_ms) override;
  HistoryResult<UsageStats> usage_stats() override;

 private:
  struct Usage {
    UsageSource source;
    std::uint64_t duration_ms;
  };
  HistoryResult<void> store(const TranscriptionResult& result, const std::optional<Usage>& usage);

  db::DatabasePool pool_;
};

// The search statement and its single parameter for a trimmed query: a plain
// byte search when the query holds no ASCII letter, else an escaped LIKE
// pattern (SQLite's LIKE folds A–Z only, as lower() does). Exposed for the
// differential test against the straightforward statement.
struct SearchStatement {
  std::string_view sql;
  std::string parameter;
};
SearchStatement search_statement(std::string_view trimmed_query);

}  // namespace pmx::history
