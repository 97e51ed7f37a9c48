/*
 * Converts AI content records to JSON for the interface and for storage, and reads back the parts
 * that return as text: scene names, provider kinds, the classify reply and the stored
 * conversation. The to_json overloads build on each other, with a state nesting its result,
 * progress and error through optional_json. Reading differs in strictness: parse_scene falls back
 * to Other, the name lookups return nullopt, and read_conversation fails with a message.
 */
#include "ai_content/records.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/utf8.hpp"

namespace pmx::ai_content {
namespace {

// scene_name indexes this table by enum value, so the rows must stay in the order of the Scene
// enumerators, and a new scene needs its row at the matching place.
constexpr std::array<std::pair<Scene, std::string_view>, 6> kScenes = {{
    {Scene::Meeting, "meeting"},
    {Scene::JobInterview, "job_interview"},
    {Scene::Course, "course"},
    {Scene::Interview, "interview"},
    {Scene::VoiceMemo, "voice_memo"},
    {Scene::Other, "other"},
}};

// The to_json overload is picked by T, so a new optional record needs only its own overload to be
// written here.
template <class T>
Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return to_json(*value);
}

Json optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

std::string_view scene_name(Scene scene) { return kScenes[static_cast<std::size_t>(scene)].second; }

std::optional<Scene> scene_from_str(std::string_view text) {
  for (const auto& [scene, name] : kScenes)
    if (name == text) return scene;
  return std::nullopt;
}

// Cutting from the first to the last brace lets the model wrap its JSON in prose or a code fence.
// A reply such as `Sure: {"scene": " course "}` gives Course, while "Course" with a capital gives
// Other because the lookup is exact.
Scene parse_scene(std::string_view reply) {
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // The last test catches a reply like "} {", where the substring length would otherwise wrap
  // around.
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return Scene::Other;
  const auto bounded = json::parse_bounded<Json>(reply.substr(open, close - open + 1));
  if (!bounded || !bounded->is_object()) return Scene::Other;
  const Json& parsed = *bounded;
  const auto it = parsed.find("scene");
  if (it == parsed.end() || !it->is_string()) return Scene::Other;
  return scene_from_str(trim_unicode(it->get_ref<const std::string&>())).value_or(Scene::Other);
}

std::string_view provider_kind_name(AiProviderKind kind) {
  return kind == AiProviderKind::Official ? "official" : "byok";
}

// Unknown text stays distinguishable as nullopt instead of being taken for one of the two kinds.
std::optional<AiProviderKind> provider_kind_from_str(std::string_view text) {
  if (text == "official") return AiProviderKind::Official;
  if (text == "byok") return AiProviderKind::Byok;
  return std::nullopt;
}

std::string debug_form(const AiProgress& progress) {
  switch (progress.stage) {
    case AiProgress::Stage::Organizing: return "Organizing";
    case AiProgress::Stage::Outlining: return "Outlining";
    // Doubled braces are fmt escapes and print as single ones.
    case AiProgress::Stage::Section: return fmt::format("Section {{ index: {}, total: {} }}", progress.index, progress.total);
    case AiProgress::Stage::Classifying: return "Classifying";
  }
  return {};
}

std::string_view effort_name(RoundEffort effort) {
  switch (effort) {
    case RoundEffort::High: return "high";
    case RoundEffort::Low: return "low";
    case RoundEffort::None: return "none";
  }
  return "none";
}

AiContentStateError AiContentStateError::from(const AppError& error) {
  return {std::string(error.code()), error.message()};
}

// index and total are left out entirely for the other stages rather than written as null, so a
// reader must look at "stage" first.
Json to_json(const AiProgress& progress) {
  Json out = Json::object();
  switch (progress.stage) {
    case AiProgress::Stage::Organizing: out["stage"] = "organizing"; break;
    case AiProgress::Stage::Outlining: out["stage"] = "outlining"; break;
    case AiProgress::Stage::Section:
      out["stage"] = "section";
      out["index"] = progress.index;
      out["total"] = progress.total;
      break;
    case AiProgress::Stage::Classifying: out["stage"] = "classifying"; break;
  }
  return out;
}

// conversation_text stores messages in this form, so the keys must match the ones
// read_conversation requires.
Json to_json(const ChatMessage& message) {
  Json out = Json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  return out;
}

Json to_json(const AiResult& result) {
  Json out = Json::object();
  out["task_id"] = result.task_id;
  out["markdown"] = result.markdown;
  out["provider"] = provider_kind_name(result.provider);
  out["model"] = result.model;
  out["byok_provider_id"] = optional_text(result.byok_provider_id);
  out["byok_provider_name"] = optional_text(result.byok_provider_name);
  out["generated_at_ms"] = result.generated_at_ms;
  // Both arms are wrapped in Json because the conditional operator needs a common type.
  out["scene"] = result.scene ? Json(scene_name(*result.scene)) : Json(nullptr);
  return out;
}

// Unlike in AiResult, the scene is part of the record here and is never null.
Json to_json(const SceneResult& result) {
  Json out = Json::object();
  out["scene"] = scene_name(result.scene);
  out["markdown"] = result.markdown;
  out["provider"] = provider_kind_name(result.provider);
  out["model"] = result.model;
  out["byok_provider_id"] = optional_text(result.byok_provider_id);
  out["byok_provider_name"] = optional_text(result.byok_provider_name);
  out["generated_at_ms"] = result.generated_at_ms;
  out["stale"] = result.stale;
  return out;
}

Json to_json(const AiContentStateError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

namespace {

// The optional stays engaged but its string is left moved-from, so the state's text must not be
// used afterwards.
Json taken_text(std::optional<std::string>& value) {
  if (!value) return nullptr;
  return std::move(*value);
}

}  // namespace

// Chosen for temporaries and std::move'd states. Only draft and thinking are moved; the result,
// progress and error are still copied. The const overload below writes the same keys in the same
// order, so change both together.
Json to_json(AiContentState&& state) {
  Json out = Json::object();
  out["current_result"] = optional_json(state.current_result);
  out["is_generating"] = state.is_generating;
  out["draft"] = taken_text(state.draft);
  out["thinking"] = taken_text(state.thinking);
  out["progress"] = optional_json(state.progress);
  out["error"] = optional_json(state.error);
  return out;
}

Json to_json(SceneContentState&& state) {
  Json out = Json::object();
  out["current_result"] = optional_json(state.current_result);
  out["is_generating"] = state.is_generating;
  out["draft"] = taken_text(state.draft);
  out["thinking"] = taken_text(state.thinking);
  out["error"] = optional_json(state.error);
  return out;
}

Json to_json(const AiContentState& state) {
  Json out = Json::object();
  out["current_result"] = optional_json(state.current_result);
  out["is_generating"] = state.is_generating;
  out["draft"] = optional_text(state.draft);
  out["thinking"] = optional_text(state.thinking);
  out["progress"] = optional_json(state.progress);
  out["error"] = optional_json(state.error);
  return out;
}

Json to_json(const SceneContentState& state) {
  Json out = Json::object();
  out["current_result"] = optional_json(state.current_result);
  out["is_generating"] = state.is_generating;
  out["draft"] = optional_text(state.draft);
  out["thinking"] = optional_text(state.thinking);
  out["error"] = optional_json(state.error);
  return out;
}

// No messages give "[]", which read_conversation turns back into an empty vector.
std::string conversation_text(std::span<const ChatMessage> messages) {
  Json out = Json::array();
  for (const auto& message : messages) out.push_back(to_json(message));
  return out.dump();
}

// One bad item fails the whole read, so a caller never gets part of a conversation. Roles are
// checked one by one; whether user and assistant alternate is not.
std::expected<std::vector<ChatMessage>, std::string> read_conversation(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) return std::unexpected(json::invalid_type(*parsed, "a sequence"));
  std::vector<ChatMessage> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    ChatMessage message;
    json::RecordReader r(item, "ChatMessage");
    r.required("role", message.role);
    r.required("content", message.content);
    // The reader's errors surface here, so this has to come before the role is judged.
    if (auto done = r.finish(); !done) return std::unexpected(std::move(done.error()));
    if (message.role != "user" && message.role != "assistant")
      return std::unexpected(fmt::format("unknown variant `{}`, expected `user` or `assistant`", message.role));
    out.push_back(std::move(message));
  }
  return out;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would otherwise become a negative
  // timestamp.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace pmx::ai_content
