/*
 * Finds the English text for an error code by binary search in a compiled-in table, with two
 * fallbacks for codes it lacks.
 */
#include "mcp/error_texts.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

namespace pmx::mcp {
namespace {

// Sorted by code, made by the build from the interface's English errors.
constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
#include "mcp/english_errors.inc"
};

std::string_view find(std::string_view code) {
  const auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), code,
                                   [](const auto& entry, std::string_view c) { return entry.first < c; });
  // lower_bound gives the first code not below the wanted one, so equality must still be checked;
  // an empty view means not found.
  return it != std::end(kTexts) && it->first == code ? it->second : std::string_view{};
}

}  // namespace

std::string_view english_error_text(std::string_view code) {
  if (auto text = find(code); !text.empty()) return text;
  if (code.size() == 6) {
    if (auto text = find(std::string(code.substr(0, 3)) + "900"); !text.empty()) return text;
  }
  return "Operation failed";
}

}  // namespace pmx::mcp
