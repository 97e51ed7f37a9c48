#pragma once
// A model hub on 127.0.0.1 serving a test catalogue's files at exactly their
// primary and mirror addresses (anything else is 404, so address forming is
// tested). Answers "Range: bytes=N-" and "bytes=0-M" with 206 and
// Content-Range, records requests, and can be scripted per address.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/catalog.hpp"
#include "support/net/loopback_server.hpp"

namespace pmx::test {

struct HubScript {
  std::deque<int> statuses;            // answered first, one per request (e.g. 503 x5, 404)
  bool ignore_range = false;           // 200 with the whole file
  std::optional<std::uint64_t> cut_after;  // body bytes before the connection is cut, every time
  std::uint64_t bytes_per_second = 0;  // throttle
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_for{0};
  bool one_byte_too_many = false;
  std::optional<std::string> redirect_to;  // 302 to this address (once)
};

class FakeHub {
 public:
  // `accounts` supplies the account names; both hub addresses become this
  // server. Files are read from `files_dir/<id>/<name>`.
  FakeHub(const std::filesystem::path& catalog_json, std::filesystem::path files_dir,
          model::HubConfig accounts = {"", "", "up", "cat", "catm", "wh"});
  ~FakeHub();

  const model::HubConfig& hubs() const { return hubs_; }
  std::shared_ptr<const model::Catalog> catalog() const { return catalog_; }
  std::string base_url() const { return server_->base_url(); }
  std::uint16_t port() const { return server_->port(); }

  // Scripts one address (a full URL as the catalogue forms it).
  void script(const std::string& url, HubScript script);
  // Throttles every file.
  void throttle_all(std::uint64_t bytes_per_second);
  // Serves this content instead of the file's (a wrong digest, say).
  void replace_content(const std::string& url, std::string content);

  std::vector<net::testing::RecordedRequest> requests() const { return server_->requests(); }
  std::size_t request_count() const { return server_->request_count(); }
  // The requests whose target ends with the file name (either address).
  std::vector<net::testing::RecordedRequest> requests_for(const std::string& file_name) const;

 private:
  struct Served {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  net::testing::ScriptedReply answer(const net::testing::RecordedRequest& request);

  std::filesystem::path files_dir_;
  model::HubConfig hubs_;
  std::shared_ptr<const model::Catalog> catalog_;
  std::unique_ptr<net::testing::LoopbackServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, Served> files_;  // by request target
  std::map<std::string, HubScript> scripts_;
  std::map<std::string, std::string> contents_;
  std::uint64_t throttle_ = 0;
};

}  // namespace pmx::test
