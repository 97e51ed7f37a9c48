#pragma once
// Installs a verified Debian package with administrator rights: through the
// desktop's privilege agent first (pkexec); if that fails, the user's
// password is asked in a dialog and handed to sudo on its standard input
// only (never in arguments, environment or logs); without a dialog program
// the package installer runs directly.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pmx::update {

inline constexpr std::string_view kPasswordTitle = "Authentication Required";
inline constexpr std::string_view kPasswordText = "Enter your password to install the update:";

// Absolute paths of the programs used; tests put fakes in their place.
struct InstallerTools {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  // A program that shows a password dialog and prints the password (zenity's
  // arguments); empty or missing: there is no dialog.
  std::filesystem::path password_dialog = "/usr/bin/zenity";
};

std::expected<void, std::string> install_deb(const InstallerTools& tools, const std::filesystem::path& package);

}  // namespace pmx::update
