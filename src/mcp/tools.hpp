#pragma once
// "tools/call": the five tools over the task service and the transcript
// history. Every tool runs on the runtime, never on the server's I/O thread.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "history/records.hpp"
#include "mcp/json_rpc.hpp"
#include "task/types.hpp"

namespace pmx::mcp {

void handle_tools_call(const McpAppState& state, std::optional<Json> id, std::optional<Json> params,
                       ResponseSink done);

// One look at a task: its stored transcript, the unfinished tool result to
// hand back as it is, or the failure text.
struct Unfinished {
  SortedJson record;
};
struct Failed {
  std::string text;
};
using CompletedOutcome = std::variant<history::TranscriptionResult, Unfinished, Failed>;

CompletedOutcome completed_result(const McpAppState& state, std::string_view task_id);
std::expected<SortedJson, std::string> unfinished_task_result(const task::TaskSnapshot& snapshot);

inline constexpr std::size_t kInlineTranscriptLimit = 20000;

}  // namespace pmx::mcp
