/*
 * Decides whether a caller may run an operation and which scope goes with it.
 * PermissionPolicy::resolve flattens the capability definitions into two maps, from permission to
 * the windows it is granted to and from service to its scope patterns. check_access looks the
 * operation up there, compares the caller's labels through glob_match and hands back a view of the
 * service's scope. opener_allows tests an address against such a scope with the same matcher.
 */
#include "shell/permission_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace pmx::shell {

PermissionPolicy PermissionPolicy::resolve(std::span<const Capability> capabilities, std::string_view platform) {
  PermissionPolicy policy;
  for (const Capability& capability : capabilities) {
    const auto& platforms = capability.platforms;
    if (!platforms.empty() && std::find(platforms.begin(), platforms.end(), platform) == platforms.end()) continue;
    for (const std::string& permission : capability.permissions) {
      // Each capability adds an entry of its own, so a permission named by two capabilities is
      // open to the windows of either.
      policy.allowed_[permission].push_back(GrantEntry{capability.windows, capability.webviews});
    }
    for (const auto& [service, patterns] : capability.scopes) {
      // Scopes are pooled per service, not per entry: whoever is granted an operation of the
      // service gets the patterns of all the applied capabilities.
      auto& scope = policy.scopes_[service];
      scope.insert(scope.end(), patterns.begin(), patterns.end());
    }
  }
  return policy;
}

const std::vector<GrantEntry>* PermissionPolicy::entries(std::string_view operation) const {
  const auto it = allowed_.find(operation);
  return it == allowed_.end() ? nullptr : &it->second;
}

// The span looks into the policy's own storage, so it must not outlive the policy; an unknown
// service gives an empty one.
std::span<const std::string> PermissionPolicy::service_scope(std::string_view service) const {
  const auto it = scopes_.find(service);
  if (it == scopes_.end()) return {};
  return it->second;
}

std::vector<std::string> PermissionPolicy::operations() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : allowed_) out.push_back(name);
  return out;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear for the patterns used here.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and tries again behind it. For "*b" on "ab"
      // the star first takes nothing, "b" fails on "a", then the star takes "a" and "b" matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<Grant, std::string> check_access(const PermissionPolicy& policy, std::string_view operation,
                                               const Caller& caller) {
  const auto* entries = policy.entries(operation);
  const auto refused = [&] { return std::unexpected(fmt::format("{} not allowed", operation)); };
  if (!entries || !caller.local_origin) return refused();
  // An empty label matches nothing, not even the pattern "*".
  const auto matches_any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return !label.empty() &&
           std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, label); });
  };
  for (const GrantEntry& entry : *entries) {
    if (matches_any(entry.windows, caller.window_label) || matches_any(entry.webviews, caller.webview_label)) {
      // The service is the part before the first dot: "opener.open_url" gives "opener". Without a
      // dot the whole name is used.
      const auto dot = operation.find('.');
      return Grant{policy.service_scope(operation.substr(0, dot))};
    }
  }
  return refused();
}

bool opener_allows(std::span<const std::string> patterns, std::string_view url) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, url); });
}

}  // namespace pmx::shell
