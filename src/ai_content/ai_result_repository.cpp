/*
 * Reads and writes AI results and their scene documents in SQLite. Each repository method hands a
 * lambda to on_connection, which takes the turn and a connection and turns a database error or an
 * unreadable column into the caller's failure kind. Missing rows are told apart afterwards, by an
 * empty optional or a change count of zero. The value of generated_at_ms links the tables: a scene
 * is stored only on the result with that time, and a scene document is stale once its source time
 * differs from the current result's.
 */
#include "ai_content/ai_result_repository.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

namespace pmx::ai_content {
namespace {

// Starting from the transcript with a LEFT JOIN separates two cases: no row means no transcript,
// while a row whose a.task_id is NULL means a transcript without a result.
constexpr const char* kGet =
    "SELECT a.task_id, a.markdown, a.provider, a.model, a.byok_provider_id, a.byok_provider_name, "
    "a.generated_at_ms, a.scene FROM transcription_results t LEFT JOIN ai_results a ON a.task_id = t.task_id "
    "WHERE t.task_id = ?";
// Selecting the task id from transcription_results makes the insert add nothing when the
// transcript is gone. On a conflict the row is updated in place, and scene and conversation are
// cleared because they belonged to the replaced text.
constexpr const char* kSave =
    "INSERT INTO ai_results (task_id, markdown, provider, model, byok_provider_id, byok_provider_name, "
    "generated_at_ms) SELECT task_id, ?, ?, ?, ?, ?, ? FROM transcription_results WHERE task_id = ? "
    "ON CONFLICT(task_id) DO UPDATE SET markdown = excluded.markdown, provider = excluded.provider, "
    "model = excluded.model, byok_provider_id = excluded.byok_provider_id, "
    "byok_provider_name = excluded.byok_provider_name, generated_at_ms = excluded.generated_at_ms, "
    "scene = NULL, conversation = NULL";
// The time in the WHERE clause guards against a late classification: if the result of time 1000
// was replaced by one of time 2000, a scene for 1000 matches no row and leaves the new result
// alone.
constexpr const char* kSaveScene =
    "UPDATE ai_results SET scene = ?, conversation = ? WHERE task_id = ? AND generated_at_ms = ?";
constexpr const char* kSceneSource =
    "SELECT scene, conversation, generated_at_ms FROM ai_results WHERE task_id = ? AND conversation IS NOT NULL";
// As in kSave, a missing transcript yields no row to insert. The source time is stored beside the
// document's own time, so that kSceneDocument can compare it later.
constexpr const char* kSaveSceneResult =
    "INSERT OR REPLACE INTO ai_scene_results (task_id, scene, markdown, provider, model, byok_provider_id, "
    "byok_provider_name, generated_at_ms, source_generated_at_ms) SELECT task_id, ?, ?, ?, ?, ?, ?, ?, ? "
    "FROM transcription_results WHERE task_id = ?";
// A result whose scene is NULL matches no document, since a comparison with NULL is not true.
// Documents of other scenes stay stored but are not returned.
constexpr const char* kSceneDocument =
    "SELECT s.scene, s.markdown, s.provider, s.model, s.byok_provider_id, s.byok_provider_name, "
    "s.generated_at_ms, s.source_generated_at_ms <> a.generated_at_ms AS stale FROM ai_scene_results s "
    "JOIN ai_results a ON a.task_id = s.task_id WHERE s.task_id = ? AND s.scene = a.scene";

// A column whose stored type is not the one read.
struct BadColumn {
  std::string detail;
};

// SQLite would convert a number or NULL to text without complaint, so the stored type is checked
// first. NULL fails here too; nullable columns go through optional_text.
std::string text_column(const SQLite::Column& c) {
  if (!c.isText()) throw BadColumn{fmt::format("column {} is not text", c.getName())};
  return c.getString();
}

std::optional<std::string> optional_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return text_column(c);
}

std::int64_t integer_column(const SQLite::Column& c) {
  if (!c.isInteger()) throw BadColumn{fmt::format("column {} is not an integer", c.getName())};
  return c.getInt64();
}

AiProviderKind provider_column(const SQLite::Column& c) {
  const auto text = text_column(c);
  if (auto kind = provider_kind_from_str(text)) return *kind;
  throw BadColumn{fmt::format("unknown provider {}", text)};
}

std::optional<Scene> scene_column(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  const auto text = text_column(c);
  if (auto scene = scene_from_str(text)) return *scene;
  throw BadColumn{fmt::format("unknown scene {}", text)};
}

// SQLiteCpp's bind with an index alone binds NULL, which optional_text later reads back as an
// empty optional.
void bind_optional(SQLite::Statement& s, int index, const std::optional<std::string>& value) {
  if (value) s.bind(index, *value);
  else s.bind(index);
}

enum class Access { Read, Write };

// One statement on a borrowed connection in this process's turn. A database
// failure or an unreadable column becomes `failure` with the cause as detail.
template <Access access, class Work>
auto on_connection(const db::DatabasePool& pool, AiKind failure, Work&& work)
    -> std::expected<decltype(work(std::declval<SQLite::Database&>())), AiContentError> {
  // Just one of the two locks is filled, depending on access. Both are declared before the
  // connection, so the connection is destroyed first and the turn is let go last.
  std::shared_lock<FairSharedMutex> read_turn;
  std::unique_lock<FairSharedMutex> write_turn;
  if constexpr (access == Access::Read) read_turn = pool.read_turn();
  else write_turn = pool.write_turn();
  auto connection = access == Access::Read ? pool.acquire_read() : pool.acquire();
  if (!connection) return std::unexpected(AiContentError(failure, connection.error().message));
  try {
    // Work that returns nothing, as in save_scene, needs its own branch, because there is no value
    // to build the expected from.
    if constexpr (std::is_void_v<decltype(work(connection->db()))>) {
      work(connection->db());
      return {};
    } else {
      return work(connection->db());
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(AiContentError(failure, e.what()));
  } catch (const BadColumn& bad) {
    // Other exception types are not caught here and pass through to the caller.
    return std::unexpected(AiContentError(failure, bad.detail));
  }
}

}  // namespace

std::expected<std::optional<AiResult>, AiContentError> AiResultRepository::get(const std::string& task_id) const {
  // The two optionals carry different answers: an empty outer one means no transcript, and an
  // empty inner one means a transcript without a result.
  auto row = on_connection<Access::Read>(pool_, AiKind::ReadFailed,
                                         [&](SQLite::Database& db) -> std::optional<std::optional<AiResult>> {
    SQLite::Statement q(db, kGet);
    q.bind(1, task_id);
    if (!q.executeStep()) return std::nullopt;
    // The empty inner optional is spelled out because a plain std::nullopt would empty the outer
    // one and be reported as RecordNotFound.
    if (q.getColumn(0).isNull()) return std::optional<AiResult>{};
    AiResult result;
    result.task_id = text_column(q.getColumn(0));
    result.markdown = text_column(q.getColumn(1));
    result.provider = provider_column(q.getColumn(2));
    result.model = text_column(q.getColumn(3));
    result.byok_provider_id = optional_text(q.getColumn(4));
    result.byok_provider_name = optional_text(q.getColumn(5));
    result.generated_at_ms = integer_column(q.getColumn(6));
    result.scene = scene_column(q.getColumn(7));
    return std::optional<AiResult>(std::move(result));
  });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(AiContentError(AiKind::RecordNotFound, task_id));
  return std::move(**row);
}

std::expected<void, AiContentError> AiResultRepository::save(const AiResult& result) const {
  auto changed = on_connection<Access::Write>(pool_, AiKind::SaveFailed, [&](SQLite::Database& db) {
    SQLite::Statement s(db, kSave);
    s.bind(1, result.markdown);
    s.bind(2, std::string(provider_kind_name(result.provider)));
    s.bind(3, result.model);
    bind_optional(s, 4, result.byok_provider_id);
    bind_optional(s, 5, result.byok_provider_name);
    s.bind(6, result.generated_at_ms);
    // The task id is bound last because its marker stands in the WHERE clause, after the six
    // selected values.
    s.bind(7, result.task_id);
    return s.exec();
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows means the SELECT found no transcript; both a fresh insert and an update on
  // conflict count as a change.
  if (*changed == 0) return std::unexpected(AiContentError(AiKind::RecordNotFound, result.task_id));
  return {};
}

std::expected<void, AiContentError> AiResultRepository::save_scene(const std::string& task_id, Scene scene,
                                                                   const std::optional<std::string>& conversation,
                                                                   std::int64_t generated_at_ms) const {
  // The change count is dropped, so a result that was replaced or removed in the meantime still
  // gives success, with nothing written.
  return on_connection<Access::Write>(pool_, AiKind::SaveFailed, [&](SQLite::Database& db) {
    SQLite::Statement s(db, kSaveScene);
    s.bind(1, std::string(scene_name(scene)));
    bind_optional(s, 2, conversation);
    s.bind(3, task_id);
    s.bind(4, generated_at_ms);
    s.exec();
  });
}

std::expected<SceneSource, AiContentError> AiResultRepository::scene_source(const std::string& task_id) const {
  auto row = on_connection<Access::Read>(
      pool_, AiKind::ReadFailed,
      [&](SQLite::Database& db) -> std::optional<std::tuple<std::optional<Scene>, std::string, std::int64_t>> {
        SQLite::Statement q(db, kSceneSource);
        q.bind(1, task_id);
        if (!q.executeStep()) return std::nullopt;
        // The scene may be NULL here without an error, while a conversation or time of the wrong
        // type throws BadColumn and becomes ReadFailed.
        return std::tuple{scene_column(q.getColumn(0)), text_column(q.getColumn(1)), integer_column(q.getColumn(2))};
      });
  if (!row) return std::unexpected(std::move(row.error()));
  // No row covers a missing result and one without a conversation; an empty scene means the result
  // was not classified. All of them give the same error.
  if (!*row || !std::get<0>(**row)) return std::unexpected(AiContentError(AiKind::SceneUnavailable, task_id));
  // The conversation is decoded after on_connection has returned, so parsing holds up neither the
  // turn nor the connection.
  auto conversation = read_conversation(std::get<1>(**row));
  if (!conversation) return std::unexpected(AiContentError(AiKind::ReadFailed, conversation.error()));
  return SceneSource{*std::get<0>(**row), std::move(*conversation), std::get<2>(**row)};
}

std::expected<void, AiContentError> AiResultRepository::save_scene_result(const std::string& task_id,
                                                                          const SceneResult& result,
                                                                          std::int64_t source_generated_at_ms) const {
  auto changed = on_connection<Access::Write>(pool_, AiKind::SaveFailed, [&](SQLite::Database& db) {
    SQLite::Statement s(db, kSaveSceneResult);
    s.bind(1, std::string(scene_name(result.scene)));
    s.bind(2, result.markdown);
    s.bind(3, std::string(provider_kind_name(result.provider)));
    s.bind(4, result.model);
    bind_optional(s, 5, result.byok_provider_id);
    bind_optional(s, 6, result.byok_provider_name);
    s.bind(7, result.generated_at_ms);
    s.bind(8, source_generated_at_ms);
    s.bind(9, task_id);
    return s.exec();
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(AiContentError(AiKind::RecordNotFound, task_id));
  return {};
}

std::expected<std::optional<SceneResult>, AiContentError> AiResultRepository::scene_document(
    const std::string& task_id) const {
  return on_connection<Access::Read>(pool_, AiKind::ReadFailed, [&](SQLite::Database& db) -> std::optional<SceneResult> {
    SQLite::Statement q(db, kSceneDocument);
    q.bind(1, task_id);
    // No row is a normal answer here: there may be no result, no scene on it, or no document for
    // that scene.
    if (!q.executeStep()) return std::nullopt;
    SceneResult result;
    const auto scene = scene_column(q.getColumn(0));
    // The join condition already rules out a NULL scene; this check keeps the dereference below
    // valid if the query changes.
    if (!scene) throw BadColumn{"scene is null"};
    result.scene = *scene;
    result.markdown = text_column(q.getColumn(1));
    result.provider = provider_column(q.getColumn(2));
    result.model = text_column(q.getColumn(3));
    result.byok_provider_id = optional_text(q.getColumn(4));
    result.byok_provider_name = optional_text(q.getColumn(5));
    result.generated_at_ms = integer_column(q.getColumn(6));
    // The SQL comparison yields 1 or 0, so source time 1000 against result time 2000 reads as
    // stale. A NULL time would make it NULL, which integer_column rejects.
    result.stale = integer_column(q.getColumn(7)) != 0;
    return result;
  });
}

}  // namespace pmx::ai_content
