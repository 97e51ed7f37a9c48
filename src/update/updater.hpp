#pragma once
// The self-updater: asks the feed whether a newer release exists, downloads
// its package, checks it (signature, then the package format) and installs
// it. Any failed step installs nothing.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "update/download.hpp"
#include "update/feed.hpp"
#include "update/installer.hpp"
#include "update/version.hpp"

namespace pmx::update {

struct UpdaterConfig {
  std::string endpoint;    // the feed's address
  std::string public_key;  // Base64 text of the minisign public key file
  Version current;
  std::string user_agent;
  InstallerTools tools;
  std::filesystem::path download_parent;  // empty: the system's temporary directory
  // Plain http to 127.0.0.1 is allowed only when a test set the addresses.
  bool allow_loopback_http = false;
};

class Updater {
 public:
  static std::expected<std::shared_ptr<Updater>, std::string> create(UpdaterConfig config);

  // None when the feed offers nothing newer than the running version.
  std::expected<std::optional<Release>, std::string> check(std::stop_token stop = {}) const;
  // Downloads, verifies and installs; the events report the download.
  std::expected<void, std::string> download_and_install(const Release& release, const DownloadEvents& events,
                                                        std::stop_token stop = {}) const;
  // The steps before installation, for callers and tests that install elsewhere.
  std::expected<DownloadedFile, std::string> download_verified(const Release& release, const DownloadEvents& events,
                                                               std::stop_token stop = {}) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, std::shared_ptr<net::HttpClient> client);
  std::expected<void, std::string> check_address(const std::string& url) const;

  UpdaterConfig config_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace pmx::update
