/*
 * Keeps secrets in a map keyed by account name, behind the same interface a real store would
 * implement. Each interface call raises its counter first, then takes the mutex and checks its own
 * failure flag, so a failed call is still counted but leaves the map unchanged. Tests seed and
 * inspect the map through item and set_item, which neither count nor fail.
 */
#pragma once
// An in-memory Secret Service for logic tests: counts calls and fails on
// demand, like a locked or missing keyring would.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "auth/secret_store.hpp"

namespace pmx::test {

class FakeSecretStore : public secret::SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view account) override {
    ++reads;
    std::lock_guard lock(mutex_);
    if (fail_reads) return std::unexpected(std::string("Cannot autolaunch D-Bus without X11 $DISPLAY"));
    auto it = items_.find(std::string(account));
    // An unknown account is a successful read holding no value, distinct from the error above.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> save(std::string_view account, std::string_view secret,
                                        std::string_view) override {
    ++saves;
    std::lock_guard lock(mutex_);
    if (fail_saves) return std::unexpected(std::string("Cannot autolaunch D-Bus without X11 $DISPLAY"));
    items_[std::string(account)] = std::string(secret);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view account) override {
    ++removes;
    std::lock_guard lock(mutex_);
    if (fail_removes) return std::unexpected(std::string("Cannot autolaunch D-Bus without X11 $DISPLAY"));
    // Erasing an account that is not stored also succeeds.
    items_.erase(std::string(account));
    return {};
  }

  std::optional<std::string> item(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void set_item(const std::string& account, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[account] = std::move(secret);
  }
  void fail_all(bool on) { fail_reads = fail_saves = fail_removes = on; }
  std::size_t calls() const { return reads + saves + removes; }

  // Atomic because tests set and read these without the mutex, which guards only the map.
  std::atomic<bool> fail_reads{false}, fail_saves{false}, fail_removes{false};
  std::atomic<std::size_t> reads{0}, saves{0}, removes{0};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

}  // namespace pmx::test
