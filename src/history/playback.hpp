#pragma once
// Admitting a transcript's source file to the local playback server.
#include <expected>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "task/source_server.hpp"

namespace pmx::history {

// Resolves the stored path against the application data directory, checks
// that it is a regular file (links followed), registers it and answers the
// playback address. A missing file answers SourceFileMissing and starts
// nothing; a server that cannot start answers the internal error.
std::expected<std::string, AppError> allow_playback(task::SourceServer& server,
                                                    const std::filesystem::path& app_data_dir,
                                                    const std::string& task_id, const std::string& stored_path);

}  // namespace pmx::history
