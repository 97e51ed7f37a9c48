#pragma once
// An in-memory key store that counts calls and fails on demand, like a
// locked keyring.
#include <map>
#include <optional>
#include <string>

#include "ai_content/key_store.hpp"

namespace pmx::ai_content::fakes {

class FakeKeys : public KeyStore {
 public:
  std::expected<std::optional<std::string>, ByokError> read(std::string_view account) override {
    ++calls;
    if (fail_reads) return std::unexpected(ByokError(ByokKind::Credentials));
    auto it = items.find(std::string(account));
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, ByokError> save(std::string_view account, std::string_view key) override {
    ++calls;
    if (fail_saves || (fail_saves_after && saves++ >= *fail_saves_after))
      return std::unexpected(ByokError(ByokKind::Credentials));
    items[std::string(account)] = std::string(key);
    return {};
  }
  std::expected<void, ByokError> remove(std::string_view account) override {
    ++calls;
    items.erase(std::string(account));
    return {};
  }
  std::map<std::string, std::string> items;
  int calls = 0;
  bool fail_reads = false, fail_saves = false;
  // Saves succeed this many times, then fail.
  std::optional<int> fail_saves_after;
  int saves = 0;
};

}  // namespace pmx::ai_content::fakes
