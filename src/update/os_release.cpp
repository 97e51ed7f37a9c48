/*
 * Reads ID and VERSION_ID from an os-release file and makes a release name such as "deb13" of
 * them. effective_release prefers that name and falls back on the build's own release when
 * running_release finds none.
 */
#include "update/os_release.hpp"

#include <algorithm>
#include <fstream>

namespace pmx::update {
namespace {

// A value as os-release writes it: bare, or in double or single quotes.
std::string unquote(std::string value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
  // The size test keeps a lone quote from counting as its own partner.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string running_release(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line, id, version;
  while (std::getline(in, line)) {
    if (line.starts_with("ID=")) id = unquote(line.substr(3));
    else if (line.starts_with("VERSION_ID=")) version = unquote(line.substr(11));
  }
  // A file that cannot be opened leaves both values empty and ends here too. "13" passes, while
  // "13.1" fails on its dot.
  if (id != "debian" || version.empty() || version.size() > 4 ||
      !std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  return "deb" + version;
}

std::string effective_release(std::string_view built_for, const std::filesystem::path& os_release) {
  if (built_for.empty()) return {};
  auto running = running_release(os_release);
  return running.empty() ? std::string(built_for) : running;
}

}  // namespace pmx::update
