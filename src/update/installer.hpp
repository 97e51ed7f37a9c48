#pragma once
// Installs a verified Debian package with administrator rights through our
// root helper, which receives the package's bytes on its standard input and
// checks them again itself before it installs: the helper runs through the
// desktop's privilege agent (pkexec, which names the package's polkit action
// for the helper's path) first; once the agent has asked, its answer stands
// (dismissed, or a failed authentication). Without an agent: sudo when it
// needs no password; else the user's password is asked in a dialog and typed
// once into sudo on a terminal of ours (never in arguments, environment or
// logs), so that each password is exactly one authentication and the package
// alone is sudo's input; with no way to ask, the helper runs directly, which
// only root may.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pmx::update {

inline constexpr std::string_view kPasswordTitle = "Authentication Required";
inline constexpr std::string_view kPasswordText = "Enter your password to install the update:";

// Absolute paths of the programs used; tests put fakes in their place.
struct InstallerTools {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  // Asks polkit without a question whether it would ask at all.
  std::filesystem::path pkcheck = "/usr/bin/pkcheck";
  std::filesystem::path sudo = "/usr/bin/sudo";
  // A program that shows a password dialog and prints the password (zenity's
  // arguments); empty or missing: there is no dialog.
  std::filesystem::path password_dialog = "/usr/bin/zenity";
  // Empty: the one installed with the program: beside it, or in
  // lib/pelmarotix/ when the program is in bin/.
  std::filesystem::path helper;
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
  // pam_faillock's own tool, and where its settings are: the account's
  // failed logins and when a locked account may try again.
  std::filesystem::path faillock = "/usr/sbin/faillock";
  std::filesystem::path pam_config = "/etc/pam.d/sudo";
  std::filesystem::path faillock_config = "/etc/security/faillock.conf";
  // How long a person has to answer the agent's or the password dialog's
  // question, and how long any other step may take until the helper reads
  // the package (from then on it runs as root under limits of its own).
  std::chrono::seconds answer_limit{300};
  std::chrono::seconds program_limit{120};
};

// A failure: the key of its text in the interface's `update` namespace and
// the cause, which goes to the log only.
struct UpdateError {
  std::string_view key;
  std::string cause;
  bool installer_ran = false;  // the helper ran the system package installer
  // What the text names beside its key: words ({{packages}}; {{command}}, a
  // command as root runs it) or figures ({{failures}}, {{count}}).
  std::vector<std::pair<std::string, std::variant<std::string, long>>> values = {};
};

struct InstallRequest {
  int package_fd = -1;  // read with pread from offset 0
  std::string version;
  std::string signature;
  std::uint64_t max_bytes = 0;
};

// Where the helper is installed with `program`.
std::filesystem::path installed_helper_for(const std::filesystem::path& program);

// The helper's path, when it is a root-owned file that nobody else may change.
std::expected<std::filesystem::path, UpdateError> resolve_helper(const InstallerTools& tools);

std::expected<void, UpdateError> install_deb(const InstallerTools& tools, const InstallRequest& request);

// The command that installs the package kept at `package` by hand, for a
// terminal: the root helper, which checks the signature file beside it, the
// version and the release, run through the administrator command this
// machine has (sudo, else pkexec, else su).
std::string manual_install_command(const InstallerTools& tools, const std::filesystem::path& package);
// `command` as the administrator command this machine has runs it from a
// terminal: sudo, else pkexec, else su.
std::string as_administrator(const InstallerTools& tools, const std::string& command);

// What the package database says of our package: its version, and whether
// `program` is one of its files.
std::optional<std::string> installed_package_version(const InstallerTools& tools);
// Our package's version when the package database names it installed and set up.
std::optional<std::string> set_up_package_version(const InstallerTools& tools);
bool package_owns(const InstallerTools& tools, const std::filesystem::path& program);

}  // namespace pmx::update
