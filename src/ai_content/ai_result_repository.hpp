#pragma once
// The stored AI results and scene documents of transcripts, over the shared
// database pool. Every value is bound; each write is one statement, so a
// failed or stopped job never leaves half a result behind.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ai_content/error.hpp"
#include "ai_content/records.hpp"
#include "db/pool.hpp"

namespace pmx::ai_content {

// What a scene document continues from.
struct SceneSource {
  Scene scene = Scene::Other;
  std::vector<ChatMessage> conversation;
  std::int64_t generated_at_ms = 0;
};

class AiResultRepository {
 public:
  explicit AiResultRepository(db::DatabasePool pool) : pool_(std::move(pool)) {}

  // RecordNotFound without a transcript, none without a result, ReadFailed
  // for a database error or an unknown provider or scene.
  std::expected<std::optional<AiResult>, AiContentError> get(const std::string& task_id) const;
  // Inserts or replaces the result, clearing scene and conversation.
  // RecordNotFound when the transcript is gone, SaveFailed on a database error.
  std::expected<void, AiContentError> save(const AiResult& result) const;
  // Only touches the result generated at `generated_at_ms`; SaveFailed on a database error.
  std::expected<void, AiContentError> save_scene(const std::string& task_id, Scene scene,
                                                 const std::optional<std::string>& conversation,
                                                 std::int64_t generated_at_ms) const;
  // SceneUnavailable without a classified result that kept its conversation,
  // ReadFailed when what is stored cannot be read.
  std::expected<SceneSource, AiContentError> scene_source(const std::string& task_id) const;
  std::expected<void, AiContentError> save_scene_result(const std::string& task_id, const SceneResult& result,
                                                        std::int64_t source_generated_at_ms) const;
  // The document of the result's current scene, if any; ReadFailed on any read failure.
  std::expected<std::optional<SceneResult>, AiContentError> scene_document(const std::string& task_id) const;

 private:
  db::DatabasePool pool_;
};

}  // namespace pmx::ai_content
