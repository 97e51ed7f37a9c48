#pragma once
// The rules for transcript source files: which files the program owns (those
// under the recordings directory), the name of a new recording, how a stored
// source path becomes a path on disk, and removal that never touches a file
// the program does not own. Removal is best effort and only logs.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pmx::task::source_audio {

// The recordings directory, fixed once at start-up (application data
// directory + "recordings") and handed to the services that remove files.
// Empty means not known yet: nothing is removed.
using RecordingsDir = std::filesystem::path;

// Asked just before an owned file is deleted: true while a stored transcript
// still uses it (answer true when unsure, the file is then kept).
using StillUsed = std::function<bool()>;

// `dir`/`name` when nothing is found there, else `dir`/"{fallback}.wav"
// (not tested again); lossy UTF-8.
std::string recording_file(const std::filesystem::path& dir, std::string_view fallback,
                           const std::filesystem::path& name);

// A stored source path on disk: absolute paths stay as they are, relative
// ones are taken under the application data directory.
std::filesystem::path resolve(const std::filesystem::path& app_data_dir, const std::filesystem::path& stored);

// Deletes `path` when it lies inside `recordings` and nothing still uses it.
void remove(const RecordingsDir& recordings, const std::filesystem::path& path, const StillUsed& still_used = {});

// resolve, then remove.
void forget(const std::filesystem::path& app_data_dir, const RecordingsDir& recordings,
            const std::filesystem::path& stored, const StillUsed& still_used = {});

}  // namespace pmx::task::source_audio
