/*
 * Keeps transcripts, their segments and the usage totals in SQLite through a connection pool.
 * Reads, file renaming and deletion go through on_connection, which takes the read or write turn,
 * borrows a connection and turns a thrown error into a HistoryError. Saving, renaming a speaker
 * and correcting texts need several statements, so they take the write turn, a connection and a
 * write transaction themselves, in that order. Inside them step gives a database error its own
 * context, and leaving before the commit rolls everything back. Column indexes and bind positions
 * follow the SQL constants at the top, so both change together.
 */
#include "history/sqlite_result_repository.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/id.hpp"
#include "common/log.hpp"
#include "db/transaction.hpp"
#include "history/text_rules.hpp"

namespace pmx::history {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::history::repository";

// No OR REPLACE here: a row that breaks a uniqueness rule of the table raises an error and fails
// the save, leaving the stored record as it was.
constexpr const char* kInsertResult =
    "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, created_at_ms, "
    "completed_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertSegment =
    "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, speaker, text, speaker_name) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectResult =
    "SELECT task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms "
    "FROM transcription_results WHERE task_id = ?";
// segment_index is the position each segment had in the saved vector, so get hands them back in
// that order.
constexpr const char* kSelectSegments =
    "SELECT id, start_ms, end_ms, speaker, text, speaker_name FROM transcription_segments WHERE task_id = ? "
    "ORDER BY segment_index";
constexpr const char* kSelectFilePath = "SELECT file_path FROM transcription_results WHERE task_id = ?";
// The preview is kept in the row by the database's triggers (the texts of the
// first ten segments, cut to 120 characters): working it out here for every
// record made the list of a large history cost a third of a second.
constexpr const char* kList =
    "SELECT task_id, file_path, file_name, file_kind, file_size, created_at_ms, completed_at_ms, preview "
    "FROM transcription_results ORDER BY completed_at_ms DESC";
// One pass over each table; UNION lists each record once.
constexpr std::string_view kSearchPlain =
    "SELECT task_id FROM transcription_results WHERE instr(file_name, ?1) > 0 "
    "UNION SELECT task_id FROM transcription_segments WHERE instr(text, ?1) > 0";
// The doubled backslash is one backslash in the SQL, the character search_statement puts before a
// literal %, _ or backslash. ?1 is written twice but bound once.
constexpr std::string_view kSearchFolded =
    "SELECT task_id FROM transcription_results WHERE file_name LIKE ?1 ESCAPE '\\' "
    "UNION SELECT task_id FROM transcription_segments WHERE text LIKE ?1 ESCAPE '\\'";
// An aggregate without GROUP BY yields one row even when no segment matches, and coalesce turns
// its null maximum into 0. Both counts skip nulls: speakers 1, 1, 2 and null give a speaker_count
// of 2, and one non-null name is enough for speakers_renamed.
constexpr const char* kSummary =
    "SELECT coalesce(max(end_ms), 0) AS duration_ms, count(DISTINCT speaker) AS speaker_count, "
    "count(speaker_name) > 0 AS speakers_renamed FROM transcription_segments WHERE task_id = ?";
// Sets the edit time along with the name, so rename needs no separate touch.
constexpr const char* kRename = "UPDATE transcription_results SET file_name = ?, updated_at_ms = ? WHERE task_id = ?";
// json_each unpacks one bound JSON array into rows, so a single placeholder takes an id list of
// varying length. The task_id condition keeps segments of other records out.
constexpr const char* kSelectSpeakers =
    "SELECT speaker, speaker_name FROM transcription_segments WHERE task_id = ? AND id IN (SELECT value FROM "
    "json_each(?))";
// IS, unlike =, also matches null with null, so the speaker's segments are found while they have
// no name yet. Segments of the same speaker under a different name are left alone.
constexpr const char* kRenameSpeakerAll =
    "UPDATE transcription_segments SET speaker_name = ? WHERE task_id = ? AND speaker = ? AND speaker_name IS ? "
    "RETURNING id";
constexpr const char* kRenameSpeakerChosen =
    "UPDATE transcription_segments SET speaker_name = ? WHERE task_id = ? AND id IN (SELECT value FROM json_each(?)) "
    "RETURNING id";
constexpr const char* kTouch = "UPDATE transcription_results SET updated_at_ms = ? WHERE task_id = ?";
constexpr const char* kUpdateText = "UPDATE transcription_segments SET text = ? WHERE task_id = ? AND id = ?";
constexpr const char* kDelete = "DELETE FROM transcription_results WHERE task_id = ?";
// Only updates: the row of the source has to exist already, since a missing one changes nothing
// and raises no error.
constexpr const char* kRecordUsage =
    "UPDATE usage_stats SET count = count + 1, duration_ms = duration_ms + ? WHERE source = ?";
constexpr const char* kUsageStats = "SELECT source, count, duration_ms FROM usage_stats";

// Failures of one step become RepositoryFailed with the step's context in front.
struct StepFailed {
  std::string detail;
};

std::int64_t now_ms() { return std::max<std::int64_t>(now_millis(), 0); }

// SQLite integers are signed 64-bit, so values above 2^63 - 1 go in as negative numbers;
// unsigned_column casts them back to the same value.
std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t unsigned_column(const SQLite::Column& column) {
  return static_cast<std::uint64_t>(column.getInt64());
}

template <class T>
void bind_optional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  // bind with an index alone sets NULL. Numbers are widened to 64 bits, so one branch serves both
  // the 8-bit speaker and the file size.
  if (!value) statement.bind(index);
  else if constexpr (std::is_same_v<T, std::string>) statement.bind(index, *value);
  else statement.bind(index, static_cast<std::int64_t>(*value));
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Chooses both the turn and the kind of connection; work that changes rows has to pass Write,
// because Read is the default.
enum class Access { Read, Write };

// Runs one statement on a borrowed connection in this process's turn; a
// failed borrow or a database error becomes RepositoryFailed with `context`
// in front of the cause.
template <Access access = Access::Read, class Work>
auto on_connection(const db::DatabasePool& pool, std::string_view context, Work&& work)
    -> HistoryResult<decltype(work(std::declval<SQLite::Database&>()))> {
  // Only one of the two locks is taken. They are declared before the connection and so released
  // after it, which keeps the turn until the connection is let go.
  std::shared_lock<FairSharedMutex> read_turn;
  std::unique_lock<FairSharedMutex> write_turn;
  if constexpr (access == Access::Read) read_turn = pool.read_turn();
  else write_turn = pool.write_turn();
  // The turn comes before the connection, as in the methods with their own transaction, so a
  // caller waiting for its turn holds no connection meanwhile.
  auto connection = access == Access::Read ? pool.acquire_read() : pool.acquire();
  if (!connection) return std::unexpected(HistoryError::repository(fmt::format("{}{}", context, connection.error().message)));
  try {
    if constexpr (std::is_void_v<decltype(work(connection->db()))>) {
      work(connection->db());
      return {};
    } else {
      return work(connection->db());
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(HistoryError::repository(fmt::format("{}{}", context, e.what())));
  } catch (const StepFailed& failed) {
    // `context` is not added here: a bad speaker number in get reads just "invalid speaker
    // number".
    return std::unexpected(HistoryError::repository(failed.detail));
  }
}

// Runs one step inside a larger operation, turning a database error into StepFailed.
template <class Work>
auto step(std::string_view context, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const SQLite::Exception& e) {
    throw StepFailed{fmt::format("{}{}", context, e.what())};
  }
}

// Marks a record as edited now; every edit of a stored transcript ends with it.
void touch(SQLite::Database& db, const std::string& task_id, std::string_view context) {
  // Matching no row is no error here. The list is ordered by completed_at_ms, so an edit does not
  // move a record in it.
  step(context, [&] {
    SQLite::Statement statement(db, kTouch);
    statement.bind(1, now_ms());
    statement.bind(2, task_id);
    statement.exec();
  });
}

// Expects the column order of kSelectSegments, counted from 0, whereas bind positions count from
// 1.
TranscriptionSegment read_segment(SQLite::Statement& q) {
  TranscriptionSegment segment;
  segment.id = q.getColumn(0).getString();
  segment.start_ms = unsigned_column(q.getColumn(1));
  segment.end_ms = unsigned_column(q.getColumn(2));
  if (!q.getColumn(3).isNull()) {
    const auto speaker = q.getColumn(3).getInt64();
    // Checked before the cast, which would cut a larger number to 8 bits: 257 would turn into 1. A
    // stored 0 or 16 fails the whole read instead of dropping one segment.
    if (speaker < 1 || speaker > 15) throw StepFailed{"invalid speaker number"};
    segment.speaker = static_cast<std::uint8_t>(speaker);
  }
  segment.text = q.getColumn(4).getString();
  segment.speaker_name = optional_text(q.getColumn(5));
  return segment;
}

}  // namespace

// Picks the query by whether case can matter. Text without A-Z or a-z, such as "2024" or "50%", is
// matched by instr exactly as written and needs no escaping; otherwise LIKE folds the ASCII
// letters. The caller trims the query first, as search does.
SearchStatement search_statement(std::string_view trimmed_query) {
  const bool has_letter = std::any_of(trimmed_query.begin(), trimmed_query.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  if (!has_letter) return {kSearchPlain, std::string(trimmed_query)};
  std::string pattern = "%";
  for (const char c : trimmed_query) {
    // Without the escape, % and _ would act as wildcards: "a_1" becomes %a\_1%, which does not
    // find "ab1". Going byte by byte works for UTF-8, where these three values never occur inside
    // a longer character.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return {kSearchFolded, std::move(pattern)};
}

HistoryResult<void> SqliteResultRepository::save(const TranscriptionResult& result) {
  return store(result, std::nullopt);
}

HistoryResult<void> SqliteResultRepository::save_with_usage(const TranscriptionResult& result, UsageSource source,
                                                            std::uint64_t duration_ms) {
  return store(result, Usage{source, duration_ms});
}

namespace {

// Counts one use on the caller's connection (inside its transaction, if any);
// a failure is only logged.
void count_usage(SQLite::Database& db, UsageSource source, std::uint64_t duration_ms) {
  const std::string source_text(usage_source_text(source));
  // Catches here because store calls this outside its own try block and then commits: a failed
  // count must not cost the transcript.
  try {
    SQLite::Statement update(db, kRecordUsage);
    update.bind(1, stored(duration_ms));
    update.bind(2, source_text);
    update.exec();
  } catch (const SQLite::Exception& e) {
    log::warn(kTarget, "[history][repository] usage_stats_update_failed source={} error={}", source_text, e.what());
  }
}

}  // namespace

// Inserts the record, then its segments, then counts the usage if asked to, all before one commit.
// A failed insert leaves early, and the transaction then ends without a commit, so no partial
// transcript stays.
HistoryResult<void> SqliteResultRepository::store(const TranscriptionResult& result, const std::optional<Usage>& usage) {
  log::info(kTarget, "[history][repository] save task_id={} file_name={} segments={}", result.task_id,
            result.file_name, result.segments.size());
  const auto updated_at = now_ms();
  // Turn, connection, transaction: destruction runs the other way, so a rollback still has its
  // connection and other writers wait until it is over.
  const auto turn = pool_.write_turn();
  auto connection = pool_.acquire();
  if (!connection)
    return std::unexpected(HistoryError::repository("begin transaction failed: " + connection.error().message));
  auto& db = connection->db();
  auto transaction = db::Transaction::begin_write(db);
  if (!transaction) return std::unexpected(HistoryError::repository("begin transaction failed: " + transaction.error()));
  try {
    step("insert result failed: ", [&] {
      SQLite::Statement insert(db, kInsertResult);
      insert.bind(1, result.task_id);
      insert.bind(2, result.file_path);
      insert.bind(3, result.file_name);
      insert.bind(4, std::string(file_kind_text(result.file_kind)));
      bind_optional(insert, 5, result.file_size);
      insert.bind(6, stored(result.created_at_ms));
      insert.bind(7, stored(result.completed_at_ms));
      insert.bind(8, updated_at);
      insert.exec();
    });
    if (!result.segments.empty()) {
      // Prepared once and reused for the rows. A failure to prepare is reported under segment 0,
      // the first one it would have served.
      SQLite::Statement insert = step("insert segment 0 failed: ", [&] { return SQLite::Statement(db, kInsertSegment); });
      for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& segment = result.segments[i];
        try {
          // SQLite refuses new bindings on a statement that has run until it is reset; clearing
          // them keeps the previous row's values from carrying over.
          insert.reset();
          insert.clearBindings();
          insert.bind(1, segment.id);
          insert.bind(2, result.task_id);
          insert.bind(3, static_cast<std::int64_t>(i));
          insert.bind(4, stored(segment.start_ms));
          insert.bind(5, stored(segment.end_ms));
          bind_optional(insert, 6, segment.speaker);
          insert.bind(7, segment.text);
          bind_optional(insert, 8, segment.speaker_name);
          insert.exec();
        } catch (const SQLite::Exception& e) {
          throw StepFailed{fmt::format("insert segment {} failed: {}", i, e.what())};
        }
      }
    }
  } catch (const StepFailed& failed) {
    return std::unexpected(HistoryError::repository(failed.detail));
  }
  if (usage) count_usage(db, usage->source, usage->duration_ms);
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(HistoryError::repository("commit failed: " + committed.error()));
  log::info(kTarget, "[history][repository] saved task_id={}", result.task_id);
  return {};
}

// Runs two queries, the head and then the segments. An unknown id is a success with an empty
// optional and ends after the first; a segment that cannot be read fails the whole call.
HistoryResult<std::optional<TranscriptionResult>> SqliteResultRepository::get(const std::string& task_id) {
  log::info(kTarget, "[history][repository] get task_id={}", task_id);
  auto head = on_connection(pool_, "query result failed: ", [&](SQLite::Database& db) {
    std::optional<TranscriptionResult> found;
    SQLite::Statement q(db, kSelectResult);
    q.bind(1, task_id);
    if (q.executeStep()) {
      TranscriptionResult record;
      record.task_id = q.getColumn(0).getString();
      record.file_path = q.getColumn(1).getString();
      record.file_name = q.getColumn(2).getString();
      record.file_kind = file_kind_from_stored(q.getColumn(3).getString());
      if (!q.getColumn(4).isNull()) record.file_size = unsigned_column(q.getColumn(4));
      record.created_at_ms = unsigned_column(q.getColumn(5));
      record.completed_at_ms = unsigned_column(q.getColumn(6));
      found = std::move(record);
    }
    return found;
  });
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return std::optional<TranscriptionResult>{};

  auto segments = on_connection(pool_, "query segments failed: ", [&](SQLite::Database& db) {
    std::vector<TranscriptionSegment> out;
    SQLite::Statement q(db, kSelectSegments);
    q.bind(1, task_id);
    while (q.executeStep()) out.push_back(read_segment(q));
    return out;
  });
  if (!segments) return std::unexpected(std::move(segments.error()));
  auto record = std::move(**head);
  record.segments = std::move(*segments);
  return std::optional<TranscriptionResult>(std::move(record));
}

// An unknown id gives an empty optional, not an error; the path comes back as stored, not
// resolved.
HistoryResult<std::optional<std::string>> SqliteResultRepository::file_path(const std::string& task_id) {
  return on_connection(pool_, "query file path failed: ", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kSelectFilePath);
    q.bind(1, task_id);
    std::optional<std::string> path;
    if (q.executeStep()) path = q.getColumn(0).getString();
    return path;
  });
}

HistoryResult<std::vector<HistoryItem>> SqliteResultRepository::list() {
  auto items = on_connection(pool_, "query history failed: ", [&](SQLite::Database& db) {
    std::vector<HistoryItem> out;
    SQLite::Statement q(db, kList);
    while (q.executeStep()) {
      HistoryItem item;
      item.task_id = q.getColumn(0).getString();
      item.file_path = q.getColumn(1).getString();
      item.file_name = q.getColumn(2).getString();
      item.file_kind = file_kind_from_stored(q.getColumn(3).getString());
      if (!q.getColumn(4).isNull()) item.file_size = unsigned_column(q.getColumn(4));
      item.created_at_ms = unsigned_column(q.getColumn(5));
      item.completed_at_ms = unsigned_column(q.getColumn(6));
      item.preview = q.getColumn(7).getString();
      out.push_back(std::move(item));
    }
    return out;
  });
  // Logs success only; a failure was already logged when its error was made.
  if (items) log::info(kTarget, "[history][repository] list count={}", items->size());
  return items;
}

HistoryResult<std::vector<std::string>> SqliteResultRepository::search(const std::string& query) {
  // The query text is bound as a parameter and never becomes part of the SQL.
  const auto statement = search_statement(trim_white_space(query));
  return on_connection(pool_, "search history failed: ", [&](SQLite::Database& db) {
    std::vector<std::string> ids;
    SQLite::Statement q(db, std::string(statement.sql));
    q.bind(1, statement.parameter);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  });
}

// An unknown id gives zeros and false, not an error, just as a transcript without segments does.
HistoryResult<TranscriptSummary> SqliteResultRepository::summary(const std::string& task_id) {
  return on_connection(pool_, "query summary failed: ", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kSummary);
    q.bind(1, task_id);
    TranscriptSummary figures;
    if (q.executeStep()) {
      figures.duration_ms = unsigned_column(q.getColumn(0));
      figures.speaker_count = static_cast<std::uint32_t>(q.getColumn(1).getInt64());
      figures.speakers_renamed = q.getColumn(2).getInt64() != 0;
    }
    return figures;
  });
}

// A lone UPDATE needs no explicit transaction. SQLite counts matched rows even when the value
// stays the same, so giving a record its present name succeeds, and 0 means that the id is
// unknown.
HistoryResult<void> SqliteResultRepository::rename(const std::string& task_id, const std::string& file_name) {
  log::info(kTarget, "[history][repository] rename task_id={} file_name={}", task_id, file_name);
  auto changed = on_connection<Access::Write>(pool_, "rename failed: ", [&](SQLite::Database& db) {
    SQLite::Statement update(db, kRename);
    update.bind(1, file_name);
    update.bind(2, now_ms());
    update.bind(3, task_id);
    return update.exec();
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(HistoryError::result_not_found(task_id));
  return {};
}

// Checks that the chosen segments belong to one speaker under one name, renames either these or,
// with apply_to_all, each segment with that same speaker and name, then marks the record as
// edited. Check and update share a write transaction, so no other writer can change the rows
// between them.
HistoryResult<std::vector<std::string>> SqliteResultRepository::rename_speaker(
    const std::string& task_id, const std::vector<std::string>& segment_ids, const std::string& name,
    bool apply_to_all) {
  const std::string id_array = nlohmann::json(segment_ids).dump();
  const auto turn = pool_.write_turn();
  auto connection = pool_.acquire();
  if (!connection)
    return std::unexpected(HistoryError::repository("begin speaker rename failed: " + connection.error().message));
  auto& db = connection->db();
  auto transaction = db::Transaction::begin_write(db);
  if (!transaction)
    return std::unexpected(HistoryError::repository("begin speaker rename failed: " + transaction.error()));

  struct Current {
    std::optional<std::int64_t> speaker;
    std::optional<std::string> name;
    bool operator==(const Current&) const = default;
  };
  std::vector<std::string> changed;
  try {
    const auto chosen = step("query speaker segments failed: ", [&] {
      std::vector<Current> rows;
      SQLite::Statement q(db, kSelectSpeakers);
      q.bind(1, task_id);
      q.bind(2, id_array);
      while (q.executeStep()) {
        Current row;
        if (!q.getColumn(0).isNull()) row.speaker = q.getColumn(0).getInt64();
        row.name = optional_text(q.getColumn(1));
        rows.push_back(std::move(row));
      }
      return rows;
    });
    // The sizes differ when an id is unknown, belongs to another record or is given twice, because
    // IN yields each row once. Rows (2, no name) and (2, no name) pass; (2, no name) and (2,
    // "Host") do not, nor do segments without a speaker number.
    const bool selection_ok = !chosen.empty() && chosen.front().speaker && chosen.size() == segment_ids.size() &&
                              std::all_of(chosen.begin(), chosen.end(), [&](const Current& c) { return c == chosen.front(); });
    if (!selection_ok) return std::unexpected(HistoryError(HistoryError::Kind::SpeakerNotFound));
    const auto& first = chosen.front();

    changed = step("rename speaker failed: ", [&] {
      std::vector<std::string> ids;
      // The first two placeholders are the same in both statements; the third takes the speaker
      // number or the id array.
      SQLite::Statement update(db, apply_to_all ? kRenameSpeakerAll : kRenameSpeakerChosen);
      update.bind(1, name);
      update.bind(2, task_id);
      if (apply_to_all) {
        update.bind(3, *first.speaker);
        bind_optional(update, 4, first.name);
      } else {
        update.bind(3, id_array);
      }
      while (update.executeStep()) ids.push_back(update.getColumn(0).getString());
      // RETURNING names the rows changed, which with apply_to_all can be more than the caller
      // chose; their order is not defined.
      return ids;
    });
    touch(db, task_id, "update speaker timestamp failed: ");
  } catch (const StepFailed& failed) {
    return std::unexpected(HistoryError::repository(failed.detail));
  }
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(HistoryError::repository("commit speaker rename failed: " + committed.error()));
  return changed;
}

// Applies the edits in order within one transaction, so all are kept or none; if an id comes
// twice, the later text stays.
HistoryResult<void> SqliteResultRepository::update_segment_texts(const std::string& task_id,
                                                                 const std::vector<SegmentTextEdit>& edits) {
  const auto turn = pool_.write_turn();
  auto connection = pool_.acquire();
  if (!connection)
    return std::unexpected(HistoryError::repository("begin segment text update failed: " + connection.error().message));
  auto& db = connection->db();
  auto transaction = db::Transaction::begin_write(db);
  if (!transaction)
    return std::unexpected(HistoryError::repository("begin segment text update failed: " + transaction.error()));
  try {
    // An empty list still marks the record as edited.
    if (!edits.empty()) {
      SQLite::Statement update = step("update segment text failed: ", [&] { return SQLite::Statement(db, kUpdateText); });
      for (const auto& edit : edits) {
        // Matching needs both the record and the segment id, so an id from another transcript
        // gives 0 rows.
        const int rows = step("update segment text failed: ", [&] {
          update.reset();
          update.clearBindings();
          update.bind(1, edit.text);
          update.bind(2, task_id);
          update.bind(3, edit.id);
          return update.exec();
        });
        // The whole update fails, and the edits already applied roll back.
        if (rows == 0) return std::unexpected(HistoryError::result_not_found(task_id));
      }
    }
    touch(db, task_id, "update segment timestamp failed: ");
  } catch (const StepFailed& failed) {
    return std::unexpected(HistoryError::repository(failed.detail));
  }
  if (auto committed = transaction->commit(); !committed)
    return std::unexpected(HistoryError::repository("commit segment text update failed: " + committed.error()));
  return {};
}

// The number of deleted rows is not looked at, so an unknown id also succeeds.
HistoryResult<void> SqliteResultRepository::delete_result(const std::string& task_id) {
  log::info(kTarget, "[history][repository] delete task_id={}", task_id);
  return on_connection<Access::Write>(pool_, "delete failed: ", [&](SQLite::Database& db) {
    SQLite::Statement remove(db, kDelete);
    remove.bind(1, task_id);
    remove.exec();
  });
}

// Counts a use on its own, without a transcript to save; the caller learns nothing of a failure.
void SqliteResultRepository::record_usage(UsageSource source, std::uint64_t duration_ms) {
  const auto turn = pool_.write_turn();
  auto connection = pool_.acquire();
  if (!connection) {
    log::warn(kTarget, "[history][repository] usage_stats_update_failed source={} error={}", usage_source_text(source),
              connection.error().message);
    return;
  }
  count_usage(connection->db(), source, duration_ms);
}

// The totals start at 0, so a source without a row reports no use.
HistoryResult<UsageStats> SqliteResultRepository::usage_stats() {
  return on_connection(pool_, "query usage stats failed: ", [&](SQLite::Database& db) {
    UsageStats stats;
    SQLite::Statement q(db, kUsageStats);
    while (q.executeStep()) {
      const auto count = unsigned_column(q.getColumn(1));
      const auto duration = unsigned_column(q.getColumn(2));
      // A source other than "recording" lands in the file totals.
      if (q.getColumn(0).getString() == "recording") {
        stats.recording_count = count;
        stats.recording_duration_ms = duration;
      } else {
        stats.file_count = count;
        stats.file_duration_ms = duration;
      }
    }
    return stats;
  });
}

}  // namespace pmx::history
