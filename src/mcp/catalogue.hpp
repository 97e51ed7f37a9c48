#pragma once
// The handshake and the catalogue of the five tools.
#include <optional>
#include <string_view>

#include "mcp/json_rpc.hpp"

namespace pmx::mcp {

inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

JsonRpcResponse handle_initialize(std::optional<Json> id, const std::optional<Json>& params, std::string_view version);
JsonRpcResponse handle_tools_list(std::optional<Json> id);

SortedJson tool_catalogue();

}  // namespace pmx::mcp
