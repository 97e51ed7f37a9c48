/*
 * Builds the answers to the MCP initialize and tools/list methods. The small helpers assemble JSON
 * objects for a property, an input schema, the annotations and a whole tool entry, and
 * tool_catalogue nests them into the list that handle_tools_list returns. handle_initialize
 * settles the protocol version with the client and reports the server's name, version and
 * instructions. The catalogue is built anew at each call and no state is kept.
 */
#include "mcp/catalogue.hpp"

#include "common/language.hpp"
#include "mcp/texts.hpp"

namespace pmx::mcp {
namespace {

SortedJson text_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

SortedJson schema(SortedJson properties, std::initializer_list<std::string_view> required) {
  SortedJson out{{"type", "object"}, {"properties", std::move(properties)}};
  // With no required names the key is left out instead of being an empty array, as for
  // list_transcripts.
  if (required.size() > 0) {
    auto list = SortedJson::array();
    for (auto name : required) list.push_back(name);
    out["required"] = std::move(list);
  }
  return out;
}

SortedJson tool(std::string_view name, std::string_view description, SortedJson annotations, SortedJson input) {
  return {{"name", name}, {"description", description}, {"annotations", std::move(annotations)},
          {"inputSchema", std::move(input)}};
}

// The hints of tools that change something.
SortedJson acting(bool destructive, bool idempotent) {
  return {{"readOnlyHint", false},
          {"destructiveHint", destructive},
          {"idempotentHint", idempotent},
          {"openWorldHint", false}};
}

// The destructive and idempotent hints are left out because MCP gives them meaning only for tools
// that are not read-only.
SortedJson reading() { return {{"readOnlyHint", true}, {"openWorldHint", false}}; }

}  // namespace

JsonRpcResponse handle_initialize(std::optional<Json> id, const std::optional<Json>& params, std::string_view program_version) {
  // The first entry is the answer unless the client asks for a supported version: "2024-11-05" is
  // echoed, while an unknown or missing version gets "2025-11-25", and the client decides whether
  // to go on.
  std::string_view version = kProtocolVersions[0];
  if (params && params->is_object()) {
    // The type is checked first because get_ref throws when the value is not a string; a malformed
    // field thus counts as no wish.
    if (auto it = params->find("protocolVersion"); it != params->end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      for (auto supported : kProtocolVersions) {
        if (asked == supported) version = supported;
      }
    }
  }
  SortedJson result{
      {"capabilities", {{"tools", SortedJson::object()}}},
      {"instructions", texts::kInstructions},
      {"protocolVersion", version},
      {"serverInfo", {{"name", texts::kServerName}, {"version", program_version}}},
  };
  return JsonRpcResponse::success(std::move(id), std::move(result));
}

SortedJson tool_catalogue() {
  auto languages = SortedJson::array();
  // The enum is filled from the shared language table, so a code added there appears here too.
  for (auto code : kTranscribeLanguageCodes) languages.push_back(code);

  auto tools = SortedJson::array();
  tools.push_back(tool(
      "transcribe_files", texts::kTranscribeFiles, acting(false, false),
      schema({{"file_paths", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", texts::kFilePaths}}},
              {"speaker_diarization_enabled",
               {{"type", "boolean"}, {"default", false}, {"description", texts::kSpeakerDiarization}}},
              {"language",
               {{"type", "string"}, {"enum", languages}, {"default", "auto"}, {"description", texts::kLanguage}}}},
             {"file_paths"})));
  tools.push_back(tool("get_transcript", texts::kGetTranscript, reading(),
                       schema({{"task_id", text_property(texts::kTaskId)},
                               {"wait_seconds",
                                {{"type", "integer"},
                                 {"minimum", 0},
                                 {"maximum", 50},
                                 {"default", 50},
                                 {"description", texts::kWaitSeconds}}}},
                              {"task_id"})));
  tools.push_back(tool(
      "save_transcript", texts::kSaveTranscript, acting(false, false),
      schema({{"task_id", text_property(texts::kTaskId)}, {"output_path", text_property(texts::kOutputPath)}},
             {"task_id", "output_path"})));
  tools.push_back(tool(
      "list_transcripts", texts::kListTranscripts, reading(),
      schema({{"query", text_property(texts::kQuery)},
              {"limit",
               {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10}, {"description", texts::kLimit}}},
              {"offset", {{"type", "integer"}, {"minimum", 0}, {"default", 0}, {"description", texts::kOffset}}}},
             {})));
  // The only tool marked destructive; it is also marked idempotent, which tells clients that
  // repeating the call has no further effect.
  tools.push_back(tool("cancel_transcription", texts::kCancelTranscription, acting(true, true),
                       schema({{"task_id", text_property(texts::kTaskId)}}, {"task_id"})));
  return SortedJson{{"tools", std::move(tools)}};
}

JsonRpcResponse handle_tools_list(std::optional<Json> id) {
  return JsonRpcResponse::success(std::move(id), tool_catalogue());
}

}  // namespace pmx::mcp
