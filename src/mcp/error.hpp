#pragma once
// The tool server's one error (group 414): starting failed. The detail reaches
// only the log and the debug form.
#include <string>

#include "common/error.hpp"

namespace pmx::mcp {

struct McpErrorTraits {
  enum class Kind { StartFailed };
  static constexpr auto kTable = error_table<Kind>({{Kind::StartFailed, {"StartFailed", "414001", "MCP 启动失败"}}});
};

class McpError : public KindError<McpErrorTraits> {
 public:
  using KindError::KindError;
  // Logs "[mcp][manager] start_failed error={}" and gives StartFailed.
  static McpError start(std::string detail);
};

}  // namespace pmx::mcp
