#pragma once
// Paths the user picked in a dialog during this run. A file picked in the
// save dialog, or a folder picked (with everything below it), may be written;
// a file picked in the open dialog was chosen to be read, so it may only be
// looked at. The shell's file writes and the commands that write where the
// interface tells them are held to it, so a page can write only where the
// user chose.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::command {

class FileScope {
 public:
  void allow_file(const std::filesystem::path& path);        // picked in a save dialog: writable
  void allow_read(const std::filesystem::path& path);        // picked in an open dialog: readable only
  void allow_directory(const std::filesystem::path& path);   // a folder picked: writable below it

  // Whether `path` may be written (links in it resolved first).
  bool allows(const std::filesystem::path& path) const;
  // Whether `path` may be read or looked at: every pick counts.
  bool allows_reading(const std::filesystem::path& path) const;
  // Whether the entry `name` of the directory that really is `real_dir` (from
  // an open descriptor, so nothing is resolved again) may be written.
  bool allows_entry(const std::filesystem::path& real_dir, const std::filesystem::path& name) const;

 private:
  static std::filesystem::path normalise(const std::filesystem::path& path);
  bool writable(const std::filesystem::path& normal) const;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> read_only_;
  std::vector<std::filesystem::path> directories_;
};

// Writes a file the page asked for, held to `scope`. The parent directory is
// opened once and checked by where it really is; the file is then made
// relative to that descriptor, so a link swapped in after the check cannot
// send it outside the picked folder. `create_new` never replaces anything.
// A replaced file keeps its mode. The error is a text for the page.
std::expected<void, std::string> write_picked_file(const FileScope& scope, const std::filesystem::path& path,
                                                   std::string_view bytes, bool create_new);

}  // namespace pmx::command
