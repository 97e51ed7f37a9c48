#pragma once
// Starting with the desktop session: one freedesktop autostart entry,
// ~/.config/autostart/<app>.desktop. The entry existing is what "on" means;
// its content is never read back. Shared by the settings commands and the
// window shell's autostart operations.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pmx::general_settings {

// The entry of one program for one user. The errors are short English texts
// naming the step and the system's reason.
class AutostartEntry {
 public:
  AutostartEntry(std::filesystem::path home_dir, std::string app_name, std::filesystem::path program);

  // <home>/.config/autostart/<app>.desktop
  std::filesystem::path file() const;
  // The entry's whole text.
  std::string text() const;

  // Creates the autostart folder if missing (never .config itself) and writes
  // the entry in place of any previous one.
  std::expected<void, std::string> enable() const;
  // Removing an entry that is not there succeeds.
  std::expected<void, std::string> disable() const;
  std::expected<bool, std::string> is_enabled() const;

 private:
  std::filesystem::path home_dir_;
  std::string app_name_;
  std::filesystem::path program_;
};

// One argument of an Exec= line: quoted and escaped so that the desktop
// starts exactly this path (spaces, quotes, backslashes, $, ` and % included).
std::string desktop_exec_argument(std::string_view argument);

// The user's home folder: $HOME when it is an absolute path, else the user
// database's entry for this user.
std::expected<std::filesystem::path, std::string> find_home_dir();

// What the entry starts: the AppImage named by $APPIMAGE when that is an
// existing regular file, else this running executable.
std::expected<std::filesystem::path, std::string> find_program_path();

// The autostart facility of the running program: looks up the home folder
// (and, when switching on, the program) at every call, so a missing home
// folder is reported as a failure of that call. Virtual so that tests can
// stand in for the desktop.
class Autostart {
 public:
  explicit Autostart(std::string app_name) : app_name_(std::move(app_name)) {}
  virtual ~Autostart() = default;
  Autostart(const Autostart&) = default;
  Autostart& operator=(const Autostart&) = default;

  const std::string& app_name() const { return app_name_; }

  virtual std::expected<void, std::string> enable() const;
  virtual std::expected<void, std::string> disable() const;
  virtual std::expected<bool, std::string> is_enabled() const;

 private:
  std::string app_name_;
};

}  // namespace pmx::general_settings
