// A large history written straight into the tables in one transaction, for
// the tests and benches that read it back (the triggers keep each row's
// preview as a finished task's save does); the process's anonymous memory
// comes with it (process_memory.hpp).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "support/process_memory.hpp"

namespace pmx::test {

// `records` meetings of ten segments each; `text(r)` is the words of record r's segments.
inline void seed_meeting_history(SQLite::Database& db, long records, const std::function<std::string(long)>& text) {
  db.exec("BEGIN");
  SQLite::Statement result(db,
                           "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
                           "created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', 1, ?, ?, ?)");
  SQLite::Statement segment(db,
                            "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
                            "speaker, text) VALUES (?, ?, ?, ?, ?, 1, ?)");
  for (long r = 0; r < records; ++r) {
    const auto task_id = fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012}", r);
    const auto name = fmt::format("Weekly planning meeting {}.m4a", r);
    result.bind(1, task_id);
    result.bind(2, "/home/user/Recordings/" + name);
    result.bind(3, name);
    for (int column = 4; column <= 6; ++column) result.bind(column, std::int64_t{1'700'000'000'000} + r);
    result.exec();
    result.reset();
    const auto words = text(r);
    for (int s = 0; s < 10; ++s) {
      segment.bind(1, fmt::format("{}-{}", task_id, s));
      segment.bind(2, task_id);
      segment.bind(3, s);
      segment.bind(4, s * 2500);
      segment.bind(5, s * 2500 + 2200);
      segment.bind(6, words);
      segment.exec();
      segment.reset();
    }
  }
  db.exec("COMMIT");
}

}  // namespace pmx::test
