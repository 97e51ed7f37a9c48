#include "history/playback.hpp"

#include <system_error>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "history/error.hpp"
#include "task/source_audio.hpp"

namespace pmx::history {
namespace {

// The check belongs with the source file rules, so its lines carry their tag.
constexpr std::string_view kTarget = "pelmarotix_lib::task::source_audio";

}  // namespace

std::expected<std::string, AppError> allow_playback(task::SourceServer& server,
                                                    const std::filesystem::path& app_data_dir,
                                                    const std::string& task_id, const std::string& stored_path) {
  const auto resolved = task::source_audio::resolve(app_data_dir, stored_path);
  std::error_code ec;
  // Missing, a directory, or metadata that cannot be read: all count as missing.
  if (!std::filesystem::is_regular_file(resolved, ec)) {
    log::warn(kTarget, "[task][source] source_missing task_id={}", task_id);
    log::debug(kTarget, "[task][source] source_missing file_path={}", stored_path);
    return std::unexpected(AppError(HistoryError(HistoryError::Kind::SourceFileMissing)));
  }
  // The address carries the token that grants access: it is never logged.
  auto address = server.register_playback(resolved, task_id);
  if (!address) return std::unexpected(AppError(SystemError::internal(address.error().message())));
  return std::move(*address);
}

}  // namespace pmx::history
