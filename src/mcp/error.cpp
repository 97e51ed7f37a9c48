/*
 * Logs the detail of a failed start before moving it into the error.
 */
#include "mcp/error.hpp"

#include "common/log.hpp"

namespace pmx::mcp {

McpError McpError::start(std::string detail) {
  log::warn("pelmarotix_lib::mcp::error", "[mcp][manager] start_failed error={}", detail);
  return McpError(Kind::StartFailed, std::move(detail));
}

}  // namespace pmx::mcp
