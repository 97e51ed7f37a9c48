// The "export_logs" command.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/app_handle.hpp"
#include "command/dispatcher.hpp"
#include "command/file_scope.hpp"
#include "common/runtime.hpp"
#include "diagnostics/diagnostics.hpp"

namespace pmx::diagnostics {

// Registers one command that checks the target against the dialog picks, then has write_logs() do
// the work on the runtime's blocking pool. Two kinds of failure stay apart: an exception becomes
// an internal error, an error returned by write_logs() a file error.
void register_diagnostics_commands(command::CommandTable& table) {
  using command::CommandOutcome;
  using command::Invocation;
  using command::RunMode;

  table.add("export_logs", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto app = in.service<command::AppHandle>("app");
    const auto target = in.arg<std::filesystem::path>("path");
    // The interface picks the target in the save dialog; it writes nowhere else.
    if (!in.service<command::FileScope>("files")->allows(target))
      return std::unexpected(AppError(SystemError::file(fmt::format("{} was not picked in a dialog", target.string()))));
    const auto runtime = in.service<Runtime>("runtime");
    const std::filesystem::path log_dir = app->paths().log_dir;
    if (log_dir.empty()) return std::unexpected(AppError(SystemError::internal("the log directory is unknown")));

    std::expected<std::size_t, std::string> written;
    // The job gets its own copies of both paths. The second handler takes whatever does not derive
    // from std::exception, so that nothing thrown in this block leaves the command.
    try {
      // File work belongs on the blocking pool, never on a worker.
      written = runtime->run_blocking([log_dir, target] { return write_logs(log_dir, target); }).get();
    } catch (const std::exception& e) {
      return std::unexpected(AppError(SystemError::internal(fmt::format("log export did not complete: {}", e.what()))));
    } catch (...) {
      return std::unexpected(AppError(SystemError::internal("log export did not complete")));
    }
    if (!written) return std::unexpected(AppError(SystemError::file(written.error())));
    // Logged once the export is finished, so the exported text does not contain this line.
    log::info(kTarget, "[app][command] logs_exported file_count={}", *written);
    return Json(nullptr);
  });
}

}  // namespace pmx::diagnostics
