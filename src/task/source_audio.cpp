/*
 * Chooses file names for recordings and deletes recordings no longer needed. Deletion goes through
 * remove, which acts only on an existing path that lies inside the recordings folder both as
 * written and after links are resolved, and that the caller's check does not report as used.
 */
#include "task/source_audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace pmx::task::source_audio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::task::source_audio";

// Component-wise, so "recordings-old" is not inside "recordings".
bool is_within(const fs::path& path, const fs::path& dir) {
  // `dir` contains `path` when the mismatch comes only after all its components; a folder thus
  // also counts as within itself.
  auto [dir_end, _] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end();
}

void skip_unowned(const fs::path& path) {
  log::warn(kTarget, "[task][source] skip_remove_unowned");
  log::debug(kTarget, "[task][source] skip_remove_unowned path={}", lossy_utf8(path.native()));
}

}  // namespace

std::string recording_file(const fs::path& dir, std::string_view fallback, const fs::path& name) {
  const auto candidate = dir / name;
  std::error_code ec;
  const auto status = fs::status(candidate, ec);
  const bool taken = !ec && fs::exists(status);
  // An existing file is not overwritten: if `name` is taken, the fallback names the file instead.
  const auto chosen = taken ? dir / fmt::format("{}.wav", fallback) : candidate;
  return lossy_utf8(chosen.native());
}

// An absolute `stored` replaces `app_data_dir` altogether, as operator/ does.
fs::path resolve(const fs::path& app_data_dir, const fs::path& stored) { return app_data_dir / stored; }

void remove(const RecordingsDir& recordings, const fs::path& path, const StillUsed& still_used) {
  if (recordings.empty()) return;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return;

  // Both sides are made canonical, since links or ".." would make a comparison of the written
  // paths meaningless.
  const auto canonical_dir = fs::canonical(recordings, ec);
  if (ec) return skip_unowned(path);
  const auto canonical_path = fs::canonical(path, ec);
  if (ec || !is_within(canonical_path, canonical_dir)) return skip_unowned(path);
  // The given path is what gets deleted: a link lying outside that points
  // inside must not be taken for an owned file, so the entry itself (its
  // real parent plus its own name) must lie inside too.
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return skip_unowned(path);
  const auto parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec || !is_within(parent / name, canonical_dir)) return skip_unowned(path);

  // Asked last, so the check runs only for an existing file that passed the ownership tests.
  if (still_used && still_used()) {
    log::info(kTarget, "[task][source] skip_remove_in_use");
    return;
  }
  // False without an error means the file was already gone, which is not worth a warning.
  if (!fs::remove(path, ec) && ec) log::warn(kTarget, "[task][source] remove_failed error={}", ec.message());
}

void forget(const fs::path& app_data_dir, const RecordingsDir& recordings, const fs::path& stored,
            const StillUsed& still_used) {
  remove(recordings, resolve(app_data_dir, stored), still_used);
}

}  // namespace pmx::task::source_audio
