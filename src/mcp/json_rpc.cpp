/*
 * Reads JSON-RPC requests, routes them by method name and writes responses as text. read_request
 * turns a JSON body into a record, handle_json_rpc passes it to the matching handler, and the
 * answer reaches the caller through the done sink. Only tools/call hands the sink on; the other
 * branches call it themselves.
 */
#include "mcp/json_rpc.hpp"

#include "common/json_reader.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/tools.hpp"

namespace pmx::mcp {

std::expected<JsonRpcRequest, std::string> read_request(const Json& body) {
  JsonRpcRequest request;
  json::RecordReader reader(body, "JsonRpcRequest");
  reader.required("jsonrpc", request.jsonrpc);
  reader.optional("id", request.id);
  reader.required("method", request.method);
  reader.defaulted("params", request.params, std::nullopt);
  return reader.finish(std::move(request));
}

JsonRpcResponse JsonRpcResponse::success(std::optional<Json> id, SortedJson result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<Json> id, JsonRpcError error) {
  return JsonRpcResponse{std::move(id), std::nullopt, std::move(error)};
}

std::string JsonRpcResponse::text() const {
  // Invalid UTF-8 becomes the replacement character; the default handler would make dump throw.
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  // Joined by hand because a single SortedJson object would put id before jsonrpc; this way id
  // keeps the client's key order and result its sorted keys.
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) out += R"(,"id":)" + id->dump(-1, ' ', false, replace);
  if (result) {
    out += R"(,"result":)" + result->dump(-1, ' ', false, replace);
  } else if (error) {
    Json record = Json::object();
    record["code"] = error->code;
    record["message"] = error->message;
    out += R"(,"error":)" + record.dump(-1, ' ', false, replace);
  }
  out += '}';
  return out;
}

void handle_json_rpc(const McpAppState& state, JsonRpcRequest request, ResponseSink done) {
  // Comes before every other check, so a request without an id gets no answer even when its
  // version is wrong, and a tools/call without one does not run.
  if (!request.id) return done(std::nullopt);
  auto& id = request.id;
  if (request.jsonrpc != "2.0") return done(JsonRpcResponse::failure(std::move(id), {-32600, "jsonrpc must be 2.0"}));
  const auto& method = request.method;
  if (method == "ping") return done(JsonRpcResponse::success(std::move(id), SortedJson::object()));
  if (method == "initialize") return done(handle_initialize(std::move(id), request.params, state.version));
  if (method == "tools/list") return done(handle_tools_list(std::move(id)));
  if (method == "tools/call") return handle_tools_call(state, std::move(id), std::move(request.params), std::move(done));
  done(JsonRpcResponse::failure(std::move(id), JsonRpcError::method_not_found()));
}

}  // namespace pmx::mcp
