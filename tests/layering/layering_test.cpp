// The areas under src/ depend downwards only: every `#include "area/..."` and
// every pmx_* library a CMakeLists.txt links must point to an area the table
// below allows. Folders the table does not name are service areas, so a new
// area needs no entry here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pmx::layering {
namespace {

namespace fs = std::filesystem;

// Scans a source tree for dependencies that point to a higher layer, once through quoted includes
// and once through the pmx_library calls in CMakeLists.txt. Both scans turn a path into its area
// with area_of and put each pair of areas to may_use, which reads the row that role picks from the
// table built in allowed. The tests run both scans on the real tree, where nothing may turn up,
// then on a fixture with known breaches, and last ask may_use directly about pairs of areas.
constexpr std::string_view kService = "<service area>";

// What each area may use besides itself.
const std::map<std::string, std::set<std::string>, std::less<>>& allowed() {
  static const std::set<std::string> foundation = {"common", "command", "diagnostics", "net", "db", "transcribe_core"};
  static const std::map<std::string, std::set<std::string>, std::less<>> table = [] {
    std::map<std::string, std::set<std::string>, std::less<>> t = {
        {"common", {}},
        {"command", {"common"}},
        {"diagnostics", {"common", "command"}},
        {"net", {"common"}},
        {"db", {"common"}},
        {"transcribe_core", {"common"}},
        {"settings", {"common", "command", "diagnostics"}},
    };
    // The rows grow from one another: a service area gets the foundation, settings and the service
    // key, app starts from the same set, and shell adds app to it. So history may use settings but
    // not app, and app may use history but not shell.
    auto service = foundation;
    service.insert("settings");
    service.insert(std::string(kService));  // service areas may use one another
    t[std::string(kService)] = service;
    const auto& app = t["app"] = service;
    auto shell = app;
    shell.insert("app");
    t["shell"] = shell;
    return t;
  }();
  return table;
}

// The service key is itself a row of the table, so it is excluded here to count as a rule and not
// as an area.
bool is_named(std::string_view area) { return allowed().contains(area) && area != kService; }

// The rule that applies to an area: its own row, or the service areas' row.
std::string_view role(std::string_view area) { return is_named(area) ? area : kService; }

// The lookup needs no end check, because role returns either a named area or the service key, and
// both are rows. For history to task, the service row applies, task has no row of its own, and the
// row holds the service key, so the answer is true. For settings to model, the settings row lacks
// that key, so it is false.
bool may_use(std::string_view from, std::string_view to) {
  if (from == to) return true;
  const auto& row = allowed().find(role(from))->second;
  if (is_named(to)) return row.contains(std::string(to));
  return row.contains(std::string(kService));
}

// The area of a path under src/: its first folder; files at the top belong to the program itself.
std::optional<std::string> area_of(const fs::path& relative) {
  // The path must have at least one component. With "settings/upward.hpp" the result is
  // "settings"; a lone "main.cpp" has nothing after its first component and yields no area.
  auto it = relative.begin();
  if (std::next(it) == relative.end()) return std::nullopt;
  return it->string();
}

struct Violation {
  std::string file;
  std::string what;
  bool operator==(const Violation&) const = default;
};

// GoogleTest prints through this operator, so a failed check lists the offending files readably.
std::ostream& operator<<(std::ostream& out, const Violation& v) { return out << v.file << ": " << v.what; }

std::vector<Violation> check_includes(const fs::path& src) {
  // Group 1 is the text before the first slash, so an include without a folder, or one in angle
  // brackets, does not match.
  static const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
  std::set<std::string> areas;
  for (const auto& entry : fs::directory_iterator(src))
    if (entry.is_directory()) areas.insert(entry.path().filename().string());

  std::vector<Violation> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp" && ext != ".h")) continue;
    const auto relative = fs::relative(entry.path(), src);
    const auto from = area_of(relative);
    if (!from) continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include)) continue;
      const std::string to = m[1];
      // Quoted includes whose first folder is not a directory directly under src are passed over,
      // as they name no area.
      if (!areas.contains(to) || may_use(*from, to)) continue;
      // The pattern is anchored at the line start, so the position of the quote in the line is
      // also its position in the match.
      out.push_back({relative.generic_string(), "includes " + std::string(m[0]).substr(line.find('"'))});
    }
  }
  return out;
}

std::vector<Violation> check_libraries(const fs::path& src) {
  // The argument list ends at the first closing parenthesis, so the arguments themselves must not
  // contain one.
  static const std::regex library(R"(pmx_library\(\s*(\w+)([^)]*)\))");
  static const std::regex deps_word(R"(\bpmx_\w+)");
  struct Library {
    std::string area;
    std::string file;
    std::vector<std::string> deps;
  };
  // All libraries are collected before a link is judged, since a dependency may be declared in a
  // file visited later.
  std::map<std::string, Library> libraries;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.path().filename() != "CMakeLists.txt") continue;
    const auto relative = fs::relative(entry.path(), src);
    const auto area = area_of(relative);
    if (!area) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    for (std::sregex_iterator it(body.begin(), body.end(), library), end; it != end; ++it) {
      const std::string args = (*it)[2];
      // Only names after DEPS count as links; a pmx_ word earlier in the arguments is not one.
      const auto deps_at = args.find("DEPS");
      Library lib{*area, relative.generic_string(), {}};
      if (deps_at != std::string::npos) {
        const std::string deps = args.substr(deps_at);
        for (std::sregex_iterator d(deps.begin(), deps.end(), deps_word), dend; d != dend; ++d)
          lib.deps.push_back((*d)[0]);
      }
      libraries[(*it)[1]] = std::move(lib);
    }
  }
  std::vector<Violation> out;
  for (const auto& [name, lib] : libraries) {
    for (const auto& dep : lib.deps) {
      auto target = libraries.find(dep);
      // A dependency that no scanned file declares has no known area and is passed over.
      if (target == libraries.end() || may_use(lib.area, target->second.area)) continue;
      out.push_back({lib.file, name + " links " + dep});
    }
  }
  return out;
}

TEST(Layering, EveryIncludeUnderSrcPointsDownwards) {
  const auto violations = check_includes(PMX_SOURCE_DIR "/src");
  EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
}

TEST(Layering, EveryLibraryLinksDownwards) {
  const auto violations = check_libraries(PMX_SOURCE_DIR "/src");
  EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
}

// The fixture holds one upward include and one upward link, and a new area
// that uses settings (allowed without an entry in the table).
TEST(Layering, AnUpwardIncludeAndAnUpwardLinkAreFound) {
  const fs::path src = PMX_LAYERING_FIXTURE "/src";
  EXPECT_EQ(check_includes(src),
            (std::vector<Violation>{{"settings/upward.hpp", "includes \"app/startup.hpp\""}}));
  // Comparing the whole list also proves that the fixture's other area raises no report.
  EXPECT_EQ(check_libraries(src), (std::vector<Violation>{{"settings/CMakeLists.txt", "pmx_settings links pmx_app"}}));
}

TEST(Layering, TheTableKeepsTheOrderOfTheLayers) {
  struct Case {
    std::string_view from, to;
    bool allowed;
  };
  // The areas history, task and model have no row, so these pairs exercise the fallback to the
  // service row on either side.
  const Case cases[] = {
      {"settings", "common", true},   {"settings", "app", false},      {"command", "settings", false},
      {"common", "command", false},   {"history", "task", true},       {"history", "settings", true},
      {"history", "app", false},      {"history", "shell", false},     {"app", "history", true},
      {"app", "shell", false},        {"shell", "app", true},          {"db", "net", false},
      {"transcribe_core", "model", false}, {"diagnostics", "command", true}, {"settings", "model", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_use(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace pmx::layering
