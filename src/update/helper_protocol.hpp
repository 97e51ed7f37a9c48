#pragma once
// How the program and its root helper talk: the helper's command line and
// its exit statuses. The package itself goes on the helper's standard input.
#include <cstdint>
#include <string_view>

namespace pmx::update::helper {

inline constexpr std::string_view kProgramName = "pelmarotix-update-helper";
// pelmarotix-update-helper install --version V --signature BASE64 --max-bytes N < package
inline constexpr std::string_view kInstall = "install";
// pelmarotix-update-helper install-file PACKAGE: the package kept for a hand
// install, with its signature file at PACKAGE.minisig.
inline constexpr std::string_view kInstallFile = "install-file";

enum Exit : int {
  kInstalled = 0,
  kUsage = 2,
  kNotRoot = 3,
  kBadSignature = 10,
  kNotADeb = 11,
  kOtherPackage = 12,
  kVersionMismatch = 13,
  kNotNewer = 14,
  kInstallerFailed = 15,
  kNotInstalled = 16,
  kTooLarge = 17,
  kInputFailed = 18,
  kOtherArchitecture = 19,
  kInstalledUnknown = 20,  // the installed version cannot be read or compared
  kOtherRelease = 21,  // built for another Debian release
  // Depends or Pre-Depends not met here and not brought by apt; nothing was
  // unpacked. Standard error names them after kMissingPackages.
  kDependsUnmet = 22,
  // Unpacked but not configured: the installed program may not start.
  kConfigureFailed = 23,
  kBusy = 24,  // another run holds the work folder: an update is being installed
  // The offered version is installed and set up already: nothing to do but restart.
  kAlreadyInstalled = 25,
};

// The helper's answer is the last lines it writes on standard error, after
// whatever apt and dpkg wrote there: a reader keeps the end of that output.
// "…: missing packages: libfoo1 (>= 1.2), libbar | libbaz" on one line.
inline constexpr std::string_view kMissingPackages = "missing packages: ";
// Of those, the clauses that apt found in none of the machine's sources (a
// name no source knows, or no version there that will do), on a line of
// their own before the last: no command can bring them.
inline constexpr std::string_view kUnavailablePackages = "in no package source: ";
// The machine has sources but no package lists yet: apt-get update comes first.
inline constexpr std::string_view kNoPackageLists = "no package lists: apt-get update comes first";

// Whatever the caller asks, the helper copies no more than this.
inline constexpr std::uint64_t kHardMaxBytes = 4ull << 30;

}  // namespace pmx::update::helper
