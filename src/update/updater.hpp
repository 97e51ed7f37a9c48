#pragma once
// The self-updater: asks the feed whether a newer release exists, downloads
// its package (capped, the signature's digest taken as the bytes arrive),
// checks it (signature, package format, the package's own control fields)
// and has the root helper install it, which checks the bytes it received
// again. Any failed step installs nothing; an installation counts only when
// the package database then names the offered version.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "update/download.hpp"
#include "update/feed.hpp"
#include "update/installer.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace pmx::update {

// The package kind this program was shipped in ("deb"), written in by the
// packaging step; empty for a development build.
std::string_view package_marker();
// Whether its built-in feed may be plain http on this machine (a package
// built for the package tests only).
bool loopback_feed_allowed();
// The Debian release the package was built for ("deb13"); empty for a
// development build. Only that release's packages are taken as updates.
std::string_view package_release();

struct UpdaterConfig {
  std::string endpoint;    // the feed's address
  std::string public_key;  // Base64 text of the minisign public key file
  Version current;
  std::string user_agent;
  InstallerTools tools;
  std::filesystem::path download_parent;  // empty: the system's temporary directory
  std::uint64_t max_package_bytes = std::uint64_t(512) << 20;
  std::string package_kind;           // the package marker; empty: not shipped in a package
  std::string release;                // the package's Debian release; empty: any
  std::filesystem::path program;      // the running program's file
  std::filesystem::path attempt_file; // where the last automatic attempt is remembered
  // Where the verified package is kept (with its signature file beside it)
  // for the next try and for the user to install by hand; empty: not kept.
  std::filesystem::path manual_package_dir;
  // Plain http to 127.0.0.1 is allowed only when a test set the addresses.
  bool allow_loopback_http = false;
};

enum class InstallMode { Manual, Automatic };

// The last automatic attempt: its version and what happened ("started",
// "installed" (whether or not it took effect), "failed" when the system
// package installer ran; "refused", "cancelled" when it did not, which does
// not count as an attempt).
struct Attempt {
  std::string version;
  std::string outcome;
  bool installer_ran() const { return outcome != "refused" && outcome != "cancelled"; }
};

// Whether this program can install a release, and may do so by itself.
struct Installability {
  std::optional<std::string_view> blocked;  // the error key when it cannot install at all
  bool automatic = false;
  std::optional<Attempt> last_attempt;  // of this release's version
};

class Updater {
 public:
  static std::expected<std::shared_ptr<Updater>, std::string> create(UpdaterConfig config);

  // None when the feed offers nothing newer than the running version.
  std::expected<std::optional<Release>, UpdateError> check(std::stop_token stop = {}) const;
  Installability installability(const Release& release) const;
  // Downloads, verifies and installs; the events report the download.
  std::expected<void, UpdateError> download_and_install(const Release& release, const DownloadEvents& events,
                                                        InstallMode mode = InstallMode::Manual,
                                                        std::stop_token stop = {}) const;
  // The steps before installation, for callers and tests that install elsewhere.
  std::expected<DownloadedFile, UpdateError> download_verified(const Release& release, const DownloadEvents& events,
                                                               std::stop_token stop = {}) const;

  const UpdaterConfig& config() const { return config_; }
  // Where the package of `release` is kept for installing by hand; empty when none is kept.
  std::filesystem::path manual_package_path(const Release& release) const;
  // Removes the kept packages (and their signature files) whose version the
  // installed one has reached, by dpkg's ordering: an administrator installed
  // one by hand, or a later release came another way. Run at start.
  void forget_reached_kept() const;

 private:
  Updater(UpdaterConfig config, std::shared_ptr<net::HttpClient> client);
  std::expected<void, UpdateError> check_address(const std::string& url) const;
  std::optional<Attempt> last_attempt() const;
  bool remember_attempt(const Release& release, std::string_view outcome) const;
  void keep_for_manual_install(const Release& release, const DownloadedFile& file) const;
  void forget_kept(const Release& release) const;
  // A private copy of the kept package, verified against the offer's signature; none when it does not check.
  std::optional<DownloadedFile> copy_kept(const Release& release, const PublicKey& key, const Signature& signature,
                                          const DownloadEvents& events) const;

  UpdaterConfig config_;
  std::shared_ptr<net::HttpClient> client_;
  mutable std::mutex attempt_mutex_;
};

}  // namespace pmx::update
