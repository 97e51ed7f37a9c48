/*
 * Builds the application context from configuration files embedded in the program. The main file
 * is parsed first and gives the product, window, updater and bundle values, along with the ids of
 * the capability files to read next; those are then resolved into one permission policy. The JSON
 * readers return errors as values, and the helpers below turn them into std::runtime_error with
 * the place in front, so a broken configuration stops the build of the context instead of giving a
 * partial one.
 */
#include "shell/app_context.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"

namespace pmx::json {

template <>
struct Traits<shell::WindowConfig> {
  // The first five keys must be present, and the others fall back to the values given here.
  // Problems with single fields are reported by finish, so w must not be used before that check.
  static Read<shell::WindowConfig> read(const Json& v) {
    shell::WindowConfig w;
    RecordReader r(v, "WindowConfig", RecordReader::Closed);
    r.required("label", w.label);
    r.required("url", w.url);
    r.required("title", w.title);
    r.required("width", w.width);
    r.required("height", w.height);
    r.defaulted("minWidth", w.min_width, 0);
    r.defaulted("minHeight", w.min_height, 0);
    r.defaulted("resizable", w.resizable, true);
    r.defaulted("maximizable", w.maximizable, true);
    r.defaulted("minimizable", w.minimizable, true);
    r.defaulted("closable", w.closable, true);
    r.defaulted("decorations", w.decorations, true);
    r.defaulted("transparent", w.transparent, false);
    r.defaulted("visible", w.visible, true);
    r.defaulted("focus", w.focus, true);
    r.defaulted("shadow", w.shadow, true);
    r.defaulted("dragDropEnabled", w.drag_drop_enabled, true);
    r.defaulted("zoomHotkeysEnabled", w.zoom_hotkeys_enabled, false);
    r.defaulted("incognito", w.incognito, false);
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return w;
  }
};

template <>
struct Traits<shell::Capability> {
  static Read<shell::Capability> read(const Json& v) {
    shell::Capability c;
    // Read so that its type is checked, but not carried into the result.
    std::string description;
    RecordReader r(v, "Capability", RecordReader::Closed);
    r.required("identifier", c.identifier);
    r.defaulted("description", description, std::string());
    r.defaulted("platforms", c.platforms, std::vector<std::string>{});
    r.defaulted("windows", c.windows, std::vector<std::string>{});
    r.defaulted("webviews", c.webviews, std::vector<std::string>{});
    r.required("permissions", c.permissions);
    r.defaulted("scopes", c.scopes, std::map<std::string, std::vector<std::string>>{});
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    return c;
  }
};

}  // namespace pmx::json

namespace pmx::shell {
namespace {

// Matches the path exactly, including the leading slash. The result refers to an element of the
// caller's array, so that array must outlive it.
const EmbeddedFile& config_file(std::span<const EmbeddedFile> files, std::string_view path) {
  const auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.path == path; });
  if (it == files.end()) throw std::runtime_error(fmt::format("configuration file {} is missing", path));
  return *it;
}

json::Json parse(std::span<const EmbeddedFile> files, std::string_view path) {
  auto parsed = json::parse_strict(config_file(files, path).data);
  // Parser messages do not name the file, so the path is put in front.
  if (!parsed) throw std::runtime_error(fmt::format("{}: {}", path, parsed.error()));
  return std::move(*parsed);
}

// A missing key is a broken configuration like any other: the same error type.
const json::Json& member(const json::Json& object, std::string_view key) {
  const auto it = object.find(key);
  // On a value that is not an object, find gives end, so both cases end in the same message. The
  // returned reference points into the object, which must stay alive while it is used.
  if (!object.is_object() || it == object.end()) throw std::runtime_error(fmt::format("missing field `{}`", key));
  return *it;
}

template <class T>
T read_at(const json::Json& value, std::string_view where) {
  auto read = json::read<T>(value);
  if (!read) throw std::runtime_error(fmt::format("{}: {}", where, read.error()));
  return std::move(*read);
}

// Accepts exactly three unsigned numbers separated by dots. In "1.12.3" the first round reads 1
// and steps over the dot, the second reads 12, and the third ends at the end of the text. "1.2"
// fails for want of a second dot, and a number too large for unsigned fails through ec.
SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) throw std::runtime_error(fmt::format("invalid version {}", text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') throw std::runtime_error(fmt::format("invalid version {}", text));
      ++p;
    }
  }
  // Refuses anything after the third number, such as the suffix in "1.2.3-rc".
  if (p != end) throw std::runtime_error(fmt::format("invalid version {}", text));
  return v;
}

}  // namespace

AppContext build_app_context(std::span<const EmbeddedFile> config_files, std::span<const EmbeddedFile> assets) {
  // Kept in a local until the end, because security, updater and bundle below are references into
  // it.
  const json::Json config = parse(config_files, "/pelmarotix.json");
  AppContext context;
  context.product_name = read_at<std::string>(member(config, "productName"), "productName");
  context.version = read_at<std::string>(member(config, "version"), "version");
  // The version is kept both as written and as numbers, so a text that parse_version refuses stops
  // the start.
  context.semver = parse_version(context.version);
  context.identifier = read_at<std::string>(member(config, "identifier"), "identifier");
  context.window = read_at<WindowConfig>(member(config, "window"), "window");
  const json::Json& security = member(config, "security");
  context.capability_ids = read_at<std::vector<std::string>>(member(security, "capabilities"), "capabilities");
  const json::Json& updater = member(config, "updater");
  context.updater.endpoints = read_at<std::vector<std::string>>(member(updater, "endpoints"), "updater.endpoints");
  context.updater.pubkey = read_at<std::string>(member(updater, "pubkey"), "updater.pubkey");
  context.updater.max_package_bytes = read_at<std::uint64_t>(member(updater, "maxPackageBytes"), "updater.maxPackageBytes");
  const json::Json& bundle = member(config, "bundle");
  context.package_kind = read_at<std::string>(member(bundle, "packageKind"), "bundle.packageKind");
  const auto icons = read_at<std::vector<std::string>>(member(bundle, "icon"), "bundle.icon");
  // Guards the call to front below, which needs at least one element.
  if (icons.empty()) throw std::runtime_error("bundle.icon is empty");
  // The first icon listed is the one used. Embedded paths start with a slash and the configured
  // ones get it here: "icons/a.png" is looked up as "/icons/a.png".
  context.icon_png = config_file(config_files, "/" + icons.front()).data;

  std::vector<Capability> capabilities;
  for (const std::string& id : context.capability_ids) {
    const std::string path = fmt::format("/capabilities/{}.json", id);
    auto capability = read_at<Capability>(parse(config_files, path), path);
    // The id "main" leads to /capabilities/main.json, whose identifier must be "main" too; a
    // copied file with its old identifier is refused here.
    if (capability.identifier != id) throw std::runtime_error(fmt::format("{} names {}", path, capability.identifier));
    capabilities.push_back(std::move(capability));
  }
  // Resolved once all listed capabilities are read, in the order of the configuration, with the
  // platform fixed to Linux.
  context.policy = PermissionPolicy::resolve(capabilities, "linux");
  context.assets = assets;
  return context;
}

// Uses the embedded files of the program itself, and lets the exceptions of build_app_context
// through to the caller.
AppContext generate_context() { return build_app_context(generated::config_files(), generated::web_assets()); }

}  // namespace pmx::shell
