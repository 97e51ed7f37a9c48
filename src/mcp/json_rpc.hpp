#pragma once
// JSON-RPC 2.0 records of the tool server and the dispatcher of its methods.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "mcp/app_state.hpp"

namespace pmx::mcp {

using Json = nlohmann::ordered_json;  // requests: ids are echoed as sent
using SortedJson = nlohmann::json;    // results: keys in ascending byte order

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<Json> id;  // absent or null: a notification
  std::string method;
  std::optional<Json> params;  // absent or null: none
};

// From an object, or positionally from [jsonrpc, id, method(, params)].
std::expected<JsonRpcRequest, std::string> read_request(const Json& body);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  static JsonRpcError method_not_found() { return {-32601, "Method not found"}; }
};

struct JsonRpcResponse {
  std::optional<Json> id;
  std::optional<SortedJson> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<Json> id, SortedJson result);
  static JsonRpcResponse failure(std::optional<Json> id, JsonRpcError error);
  // Compact: {"jsonrpc":"2.0","id":…,"result":…} or with "error"; no id key without an id.
  std::string text() const;
};

using ResponseSink = std::move_only_function<void(std::optional<JsonRpcResponse>)>;

// Answers through `done` exactly once: none for a notification. Quick methods
// answer before returning; "tools/call" answers later from the runtime.
void handle_json_rpc(const McpAppState& state, JsonRpcRequest request, ResponseSink done);

}  // namespace pmx::mcp
