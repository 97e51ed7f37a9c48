#pragma once
// The records of AI content that cross to the interface and to storage: the
// scene vocabulary, progress, the stored result and scene document, and the
// two state answers. Writers keep the key order and write absent values as null.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/call_types.hpp"
#include "common/error.hpp"

namespace pmx::ai_content {

enum class Scene { Meeting, JobInterview, Course, Interview, VoiceMemo, Other };

std::string_view scene_name(Scene scene);
// Exact, case-sensitive, no trimming.
std::optional<Scene> scene_from_str(std::string_view text);
// The classify reply: "scene" of the JSON between the first "{" and the last
// "}", trimmed; "other" whenever it cannot be read.
Scene parse_scene(std::string_view reply);

enum class AiProviderKind { Byok, Official };
std::string_view provider_kind_name(AiProviderKind kind);
std::optional<AiProviderKind> provider_kind_from_str(std::string_view text);

struct AiProgress {
  enum class Stage { Organizing, Outlining, Section, Classifying };
  Stage stage = Stage::Organizing;
  std::uint32_t index = 0;  // Section only
  std::uint32_t total = 0;  // Section only
  bool operator==(const AiProgress&) const = default;
};
// "Organizing", "Outlining", "Section { index: 2, total: 5 }", "Classifying".
std::string debug_form(const AiProgress& progress);

std::string_view effort_name(RoundEffort effort);  // "high", "low", "none"

struct AiResult {
  std::string task_id;
  std::string markdown;
  AiProviderKind provider = AiProviderKind::Byok;
  std::string model;
  std::optional<std::string> byok_provider_id;
  std::optional<std::string> byok_provider_name;
  std::int64_t generated_at_ms = 0;
  std::optional<Scene> scene;
  bool operator==(const AiResult&) const = default;
};

struct SceneResult {
  Scene scene = Scene::Other;
  std::string markdown;
  AiProviderKind provider = AiProviderKind::Byok;
  std::string model;
  std::optional<std::string> byok_provider_id;
  std::optional<std::string> byok_provider_name;
  std::int64_t generated_at_ms = 0;
  bool stale = false;
  bool operator==(const SceneResult&) const = default;
};

struct AiContentStateError {
  std::string code;
  std::string message;
  static AiContentStateError from(const AppError& error);
  bool operator==(const AiContentStateError&) const = default;
};

struct AiContentState {
  std::optional<AiResult> current_result;
  bool is_generating = false;
  std::optional<std::string> draft;
  std::optional<std::string> thinking;
  std::optional<AiProgress> progress;
  std::optional<AiContentStateError> error;
};

struct SceneContentState {
  std::optional<SceneResult> current_result;
  bool is_generating = false;
  std::optional<std::string> draft;
  std::optional<std::string> thinking;
  std::optional<AiContentStateError> error;
};

Json to_json(const AiProgress& progress);
Json to_json(const ChatMessage& message);
Json to_json(const AiResult& result);
Json to_json(const SceneResult& result);
Json to_json(const AiContentStateError& error);
Json to_json(const AiContentState& state);
Json to_json(const SceneContentState& state);
// The state answers carry drafts of megabytes: these move them into the JSON.
Json to_json(AiContentState&& state);
Json to_json(SceneContentState&& state);

// The stored conversation: a JSON array of {"role","content"}; a role other
// than "user" or "assistant" fails the read.
std::string conversation_text(std::span<const ChatMessage> messages);
std::expected<std::vector<ChatMessage>, std::string> read_conversation(std::string_view text);

// Milliseconds since the Unix epoch, 0 before it.
std::int64_t now_ms();

}  // namespace pmx::ai_content
