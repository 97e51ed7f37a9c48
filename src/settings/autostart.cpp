#include "settings/autostart.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace pmx::general_settings {
namespace stdfs = std::filesystem;
namespace {

std::string reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// The string-value escapes of desktop entry files.
void append_value_char(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
  }
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (const char c : value) append_value_char(out, c);
  return out;
}

// The process's file-creation mask, read without changing it (umask(2) would
// briefly affect files other threads create).
mode_t process_umask() {
  if (auto status = fs::read_file("/proc/self/status")) {
    constexpr std::string_view kKey = "\nUmask:";
    if (const auto at = status->find(kKey); at != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + kKey.size(), nullptr, 8));
  }
  return 022;
}

// Why desktop sessions could not start the program from its entry, or "".
// GLib (the loader of most sessions) checks the Exec line's first word as
// written, "%%" included, before it expands "%%" to "%": no spelling of a
// "%" both loads and starts. Entry files are UTF-8 text.
std::string unstartable(const stdfs::path& program) {
  const std::string& path = program.native();
  if (lossy_utf8(path) != path)
    return fmt::format("the program's path {} is not valid UTF-8, so the desktop cannot start it from an autostart entry",
                       lossy_utf8(path));
  if (path.find('%') != std::string::npos)
    return fmt::format(
        "the program's path {} holds a \"%\", so the desktop cannot start it from an autostart entry; "
        "move or rename the program so that its path has no \"%\"",
        path);
  return {};
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
  // Characters that make the desktop split or interpret an unquoted argument.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string argv_form;
  if (argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos) {
    argv_form += '"';
    for (const char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argv_form += '\\';
      argv_form += c;
    }
    argv_form += '"';
  } else {
    argv_form = argument;
  }
  // A lone % would start a field code; then the value's own escapes apply on top.
  std::string out;
  for (const char c : argv_form) {
    if (c == '%') out += "%%";
    else append_value_char(out, c);
  }
  return out;
}

AutostartEntry::AutostartEntry(stdfs::path home_dir, std::string app_name, stdfs::path program)
    : home_dir_(std::move(home_dir)), app_name_(std::move(app_name)), program_(std::move(program)) {}

stdfs::path AutostartEntry::file() const { return home_dir_ / ".config" / "autostart" / (app_name_ + ".desktop"); }

std::string AutostartEntry::text() const {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + escape_value(app_name_) + "\n";
  out += "Comment=Starts " + escape_value(app_name_) + " with the desktop session\n";
  // The program alone (there are no launch arguments); TryExec lets the
  // session skip the entry once the program is gone (the package removed).
  out += "Exec=" + desktop_exec_argument(program_.native()) + "\n";
  out += "TryExec=" + escape_value(program_.native()) + "\n";
  out += "StartupNotify=false\n";
  out += "Terminal=false\n";
  return out;
}

std::expected<void, std::string> AutostartEntry::enable() const {
  // Refused before anything is written: an entry that cannot start must never read as "on".
  if (auto why = unstartable(program_); !why.empty()) return std::unexpected(std::move(why));
  const auto entry = file();
  const auto folder = entry.parent_path();
  // Only the autostart folder is made: a missing .config means no desktop session set up for this home.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create the autostart folder {}: {}", folder.string(), reason(errno)));
  fs::AtomicWriteStep step{};
  if (auto written = fs::write_file_atomic(entry, text(), 0666 & ~process_umask(), &step);
      !written && step != fs::AtomicWriteStep::SyncDirectory) {
    return std::unexpected(
        fmt::format("cannot write the autostart entry {}: {}", entry.string(), written.error().message()));
  }
  return {};
}

std::expected<void, std::string> AutostartEntry::disable() const {
  const auto entry = file();
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::unexpected(fmt::format("cannot remove the autostart entry {}: {}", entry.string(), reason(errno)));
  return {};
}

std::expected<bool, std::string> AutostartEntry::is_enabled() const {
  const auto entry = file();
  struct stat info {};
  if (::stat(entry.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(fmt::format("cannot examine the autostart entry {}: {}", entry.string(), reason(errno)));
}

std::expected<stdfs::path, std::string> find_home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return stdfs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return stdfs::path(found->pw_dir);
  }
  return std::unexpected(std::string("the home folder is unknown: HOME is not set and the user database names none"));
}

std::expected<stdfs::path, std::string> find_program_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] != '\0') {
    // Trusted only when it names a real file: a stale or stray variable must not produce a dead entry.
    std::error_code ec;
    if (stdfs::is_regular_file(appimage, ec)) {
      auto absolute = stdfs::absolute(appimage, ec);
      return ec ? stdfs::path(appimage) : absolute;
    }
  }
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  // Once the installer has replaced our file the link reads "... (deleted)";
  // the session must start the file now installed there.
  return paths::installed_program_path(exe.native());
}

std::expected<void, std::string> Autostart::enable() const {
  auto home = find_home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  auto program = find_program_path();
  if (!program) return std::unexpected(std::move(program.error()));
  return AutostartEntry(*home, app_name_, *program).enable();
}

std::expected<void, std::string> Autostart::disable() const {
  auto home = find_home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  return AutostartEntry(*home, app_name_, {}).disable();
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto home = find_home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  return AutostartEntry(*home, app_name_, {}).is_enabled();
}

}  // namespace pmx::general_settings
