#pragma once
// The one interface through which the program stores and reads transcripts
// and the usage totals. Tasks, live recording, AI content, the agent tools
// and the history commands share one handle; tests fake it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "history/error.hpp"
#include "history/records.hpp"

namespace pmx::history {

template <class T>
using HistoryResult = std::expected<T, HistoryError>;

class ResultRepository {
 public:
  virtual ~ResultRepository() = default;

  // Stores a new transcript whole or not at all; never replaces one.
  virtual HistoryResult<void> save(const TranscriptionResult& result) = 0;
  // The same, counting its usage in the same transaction: a crash keeps both
  // or neither. A failure to count is only logged and keeps the transcript.
  virtual HistoryResult<void> save_with_usage(const TranscriptionResult& result, UsageSource source,
                                              std::uint64_t duration_ms) = 0;
  virtual HistoryResult<std::optional<TranscriptionResult>> get(const std::string& task_id) = 0;
  virtual HistoryResult<std::optional<std::string>> file_path(const std::string& task_id) = 0;
  // Every record, newest first, with its preview.
  virtual HistoryResult<std::vector<HistoryItem>> list() = 0;
  // Task ids of the records whose file name or a segment text holds the
  // trimmed query, A–Z folded; in no defined order.
  virtual HistoryResult<std::vector<std::string>> search(const std::string& query) = 0;
  virtual HistoryResult<TranscriptSummary> summary(const std::string& task_id) = 0;

  virtual HistoryResult<void> rename(const std::string& task_id, const std::string& file_name) = 0;
  // Answers the ids of the segments that took the name.
  virtual HistoryResult<std::vector<std::string>> rename_speaker(const std::string& task_id,
                                                                 const std::vector<std::string>& segment_ids,
                                                                 const std::string& name, bool apply_to_all) = 0;
  virtual HistoryResult<void> update_segment_texts(const std::string& task_id,
                                                   const std::vector<SegmentTextEdit>& edits) = 0;
  virtual HistoryResult<void> delete_result(const std::string& task_id) = 0;
  // Never fails: a failure to count is only logged.
  virtual void record_usage(UsageSource source, std::uint64_t duration_ms) = 0;
  virtual HistoryResult<UsageStats> usage_stats() = 0;
};

}  // namespace pmx::history
