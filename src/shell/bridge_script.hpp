#pragma once
// The script injected at document start into the top frame: it defines the
// bridge object the interface uses for commands and events.
#include <string>
#include <string_view>

namespace pmx::shell {

inline constexpr std::string_view kBridgeHandler = "pmx";

// `token` is a per-run secret only the top frame's script knows; messages
// without it are refused, so frames that are not ours get nothing.
std::string bridge_script(std::string_view token);

// A fresh random token (hex).
std::string new_bridge_token();

}  // namespace pmx::shell
