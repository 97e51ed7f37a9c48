#pragma once
// The application context: everything the shell needs to bring the program up,
// built once from the configuration compiled into the program.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_file.hpp"
#include "shell/permission_gate.hpp"

namespace pmx::shell {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  // The smallest window at which every page is drawn whole; 0 for none.
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public key file
  std::uint64_t max_package_bytes = 0;  // a larger update package is refused
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semver;
  std::string identifier;
  WindowConfig window;
  std::vector<std::string> capability_ids;
  UpdaterConfig updater;
  std::string package_kind;
  std::string_view icon_png;  // the default window icon
  std::span<const EmbeddedFile> assets;
  PermissionPolicy policy;
};

// Builds the context from the embedded configuration files. Throws
// std::runtime_error when the configuration is broken (a build fault).
AppContext build_app_context(std::span<const EmbeddedFile> config_files, std::span<const EmbeddedFile> assets);

// The context of this program: the configuration and interface compiled in.
AppContext generate_context();

}  // namespace pmx::shell
