/*
 * Builds the tokens and JSON replies an account service would send, and serves them from a local
 * server driven by a table of routes. A test takes a token from make_jwt, wraps it with token_data
 * and scripts it under a path with on(). The server's handler looks the path up for each request,
 * and requests_to shows afterwards what arrived. Routes may be changed while the server runs,
 * since a mutex guards the table.
 */
#pragma once
// Shared pieces of the account tests: tokens with a chosen expiry, and a fake
// account service on loopback.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/net/loopback_server.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::test {

// URL-safe base64 without "=" padding, the form a JWT segment has. Three bytes give four
// characters, two give three and one gives two: "M" becomes "TQ" and "Ma" becomes "TWE".
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A token whose payload is {"exp":exp,"sub":tag}; the tag tells tokens apart.
inline std::string make_jwt(std::int64_t exp, std::string_view tag = "u1") {
  // The first and last segments are fixed text and the signature is not computed from the payload.
  // The tag goes in unescaped, so a quote or backslash in it would break the JSON.
  return "eyJhbGciOiJIUzI1NiJ9." + base64url("{\"exp\":" + std::to_string(exp) + ",\"sub\":\"" + std::string(tag) + "\"}") +
         ".c2lnbmF0dXJl";
}

inline std::int64_t epoch_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string ok_envelope(const nlohmann::ordered_json& data) {
  return nlohmann::ordered_json{{"code", "0"}, {"message", "ok"}, {"data", data}}.dump();
}
inline std::string error_envelope(std::string_view code) {
  return nlohmann::ordered_json{{"code", code}, {"message", "refused"}, {"data", nullptr}}.dump();
}
inline std::string token_data(const std::string& token, std::string_view type = "Bearer", bool registered = false) {
  return ok_envelope({{"token", token}, {"tokenType", type}, {"registered", registered}});
}

// Answers each path (query excluded) with its scripted reply; 404 otherwise.
class FakeAccountService {
 public:
  using Reply = net::testing::ScriptedReply;
  using Script = std::function<Reply(const net::testing::RecordedRequest&)>;

  FakeAccountService()
      : server_([this](const net::testing::RecordedRequest& r) {
          Script script;
          {
            // The script is copied under the lock and run after its release, so a script may
            // itself call on() without deadlocking.
            std::lock_guard lock(mutex_);
            auto it = routes_.find(r.target);
            if (it != routes_.end()) script = it->second;
          }
          return script ? script(r) : Reply::json(404, "");
        }) {}

  void on(const std::string& path, Script script) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(script);
  }
  void on(const std::string& path, int status, std::string body) {
    on(path, [status, body](const auto&) { return Reply::json(status, body); });
  }

  std::string base() const { return server_.base_url(); }
  net::testing::LoopbackServer& server() { return server_; }
  std::vector<net::testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<net::testing::RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.target == path) out.push_back(r);
    return out;
  }

 private:
  // The mutex and the table are declared before server_, so they exist before its handler can run
  // and outlive it on destruction.
  std::mutex mutex_;
  std::map<std::string, Script> routes_;
  net::testing::LoopbackServer server_;
};

}  // namespace pmx::test
