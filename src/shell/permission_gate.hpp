#pragma once
// The gate in front of the shell's platform services: which operations the
// interface may call, from which window and origin, and within which scope.
// The application's own commands never pass through it.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/file_scope.hpp"

namespace pmx::shell {

// One capability definition of config/capabilities.
struct Capability {
  std::string identifier;
  std::vector<std::string> platforms;  // empty: every platform
  std::vector<std::string> windows;    // window label patterns
  std::vector<std::string> webviews;   // web view label patterns
  std::vector<std::string> permissions;
  std::map<std::string, std::vector<std::string>> scopes;  // service-wide scopes, e.g. "opener"
};

struct GrantEntry {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Only pages served from the embedded assets are admitted; no remote origin anywhere.
};

class PermissionPolicy {
 public:
  // Union of the capabilities that apply to `platform`, in the given order.
  static PermissionPolicy resolve(std::span<const Capability> capabilities, std::string_view platform);

  std::size_t operation_count() const { return allowed_.size(); }
  const std::vector<GrantEntry>* entries(std::string_view operation) const;
  std::span<const std::string> service_scope(std::string_view service) const;
  std::vector<std::string> operations() const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<std::string>, std::less<>> scopes_;
};

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_origin = false;
};

struct Grant {
  std::span<const std::string> service_scope;  // e.g. the opener's address patterns
};

// Allowed (with the scope for the service) or refused with a text naming the operation.
std::expected<Grant, std::string> check_access(const PermissionPolicy& policy, std::string_view operation,
                                               const Caller& caller);

// "*" matches any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the address matches one of the opener's patterns.
bool opener_allows(std::span<const std::string> patterns, std::string_view url);

// Paths the user picked in a dialog: shared with the commands that write files.
using command::FileScope;


}  // namespace pmx::shell
