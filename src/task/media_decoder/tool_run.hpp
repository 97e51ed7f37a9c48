#pragma once
// Running the media tool to its end with its output in memory, checking for
// cancellation and, where the caller gives one, a time limit while it runs.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "task/media_decoder/media_decode_error.hpp"

namespace pmx::task::media_decoder {

inline constexpr int kCancelPollMs = 100;

// The most kept of one stream (standard output or error) of a tool run. A
// listing without tags is a few KiB and the tool's own text of an ordinary
// file well under one MiB; a file's tags may be any size.
inline constexpr std::size_t kMaxToolOutput = 4u << 20;

struct ToolOutput {
  std::string out;  // empty when standard output was not captured
  std::string err;
  ExitStatus status;
};

// Reads standard error (and standard output when `capture_stdout`) until the
// child ends, both pipes at once. `cancelled` is asked at least every 100 ms.
// A run still going after `limit` (none: no limit), whether or not it has
// closed its output, or one writing more than kMaxToolOutput bytes to either
// stream, is killed and reaped and gives `tool_failed`. Once the child has
// ended, what it left holding its output is killed with its group. Every
// return leaves no process of the run running or unreaped, nor a pipe open.
std::expected<ToolOutput, MediaDecodeError> run_to_end(const std::filesystem::path& tool,
                                                       const std::vector<std::string>& args, bool capture_stdout,
                                                       const CancelCheck& cancelled,
                                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace pmx::task::media_decoder
