#pragma once
// Running the media tool to its end with its output in memory, checking for
// cancellation while it runs.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "task/media_decoder/media_decode_error.hpp"

namespace pmx::task::media_decoder {

inline constexpr int kCancelPollMs = 100;

struct ToolOutput {
  std::string out;  // empty when standard output was not captured
  std::string err;
  ExitStatus status;
};

std::expected<ToolOutput, MediaDecodeError> run_to_end(const std::filesystem::path& tool,
                                                       const std::vector<std::string>& args, bool capture_stdout,
                                                       const CancelCheck& cancelled);

// Waits for the child to end after its output closed, checking `cancelled`.
std::expected<ExitStatus, MediaDecodeError> wait_checking(ChildProcess& child, const CancelCheck& cancelled);

}  // namespace pmx::task::media_decoder
