/*
 * Prepares the entry page's text before it is served. One part writes the start data into the
 * opening html tag and puts ready-made markup into the empty root element; the others choose a
 * start language, list the hashes of inline scripts and cut a font setting down to its family. The
 * functions keep no state between calls and work on the text they are given, so their order is up
 * to the caller. A font list passes through CSS quoting first and attribute escaping second,
 * because it ends up as CSS inside an HTML attribute.
 */
#include "shell/start_document.hpp"

#include <glib.h>
#include <pango/pango.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "shell/notification_body.hpp"

namespace pmx::shell {
namespace {

// One CSS string per family: quotes and backslashes escaped, control
// characters (which end a CSS string) left out.
std::string css_family_list(std::string_view families) {
  std::string out;
  while (!families.empty()) {
    const auto comma = families.find(',');
    auto family = families.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop after this family. "Noto Sans,
    // Sans" gives "Noto Sans", then "Sans" once its leading space is trimmed.
    families = comma == std::string_view::npos ? std::string_view() : families.substr(comma + 1);
    while (!family.empty() && family.front() == ' ') family.remove_prefix(1);
    while (!family.empty() && family.back() == ' ') family.remove_suffix(1);
    if (family.empty()) continue;
    if (!out.empty()) out += ", ";
    out += '"';
    for (char c : family) {
      // The cast keeps bytes of UTF-8 names: as a signed char, 0xC3 would be negative and dropped
      // as a control character.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

constexpr std::array<std::string_view, 5> kLocales = {"en", "zh-Hans", "zh-Hant", "ja", "ko"};
constexpr std::string_view kEmptyRoot = "<div id=\"root\"></div>";

// False for empty text, so an empty subtag never passes. The cast matters because the ctype tests
// are undefined for negative values other than EOF.
bool all_of(std::string_view text, int (*test)(int)) {
  return !text.empty() && std::ranges::all_of(text, [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A language tag to one of ours: English, Japanese and Korean by language;
// Chinese by script, else by region (Taiwan, Hong Kong and Macao write
// traditional characters).
std::optional<std::string> supported_locale(std::string_view tag) {
  std::vector<std::string_view> parts;
  // Pushes at least one part even for an empty tag, so parts[0] below exists.
  while (true) {
    const auto dash = tag.find_first_of("-_");
    parts.push_back(tag.substr(0, dash));
    if (dash == std::string_view::npos) break;
    tag.remove_prefix(dash + 1);
  }
  const auto language = lower(parts[0]);
  if (!all_of(language, isalpha) || language.size() < 2 || language.size() > 8 || language.size() == 4) return std::nullopt;
  std::string script, region;
  std::size_t next = 1;
  // Steps past the script only when there is one, so the region is looked for at index 1 in
  // "zh-TW" and at index 2 in "zh-Hant-HK".
  if (next < parts.size() && parts[next].size() == 4 && all_of(parts[next], isalpha)) script = lower(parts[next++]);
  if (next < parts.size() && ((parts[next].size() == 2 && all_of(parts[next], isalpha)) ||
                              (parts[next].size() == 3 && all_of(parts[next], isdigit)))) {
    region = lower(parts[next]);
  }
  if (language == "en" || language == "ja" || language == "ko") return language;
  if (language != "zh") return std::nullopt;
  if (script == "hant") return "zh-Hant";
  if (script == "hans") return "zh-Hans";
  // A script other than these two, as in "zh-Latn", is unsupported whatever the region; the region
  // decides only when no script is given.
  if (!script.empty()) return std::nullopt;
  return region == "tw" || region == "hk" || region == "mo" ? "zh-Hant" : "zh-Hans";
}

}  // namespace

std::string start_locale(std::string_view ui_locale, const std::optional<std::string>& system_locale) {
  // The match is exact and case-sensitive; an unknown stored value falls through to the system's
  // language.
  if (ui_locale != "system" && std::ranges::find(kLocales, ui_locale) != kLocales.end()) return std::string(ui_locale);
  if (system_locale) {
    if (auto resolved = supported_locale(*system_locale)) return *resolved;
  }
  return "en";
}

std::string with_start_data(std::string_view page, const StartData& data) {
  const auto at = page.find("<html");
  if (at == std::string_view::npos) return std::string(page);
  const auto after = at + std::string_view("<html").size();
  // The tag name must end here; otherwise the page is returned unchanged.
  if (after < page.size() && page[after] != ' ' && page[after] != '>') return std::string(page);
  std::string attributes = " data-start-served=\"true\" data-ui-theme=\"" + markup_escaped(data.ui_theme) +
                           "\" data-ui-locale=\"" + markup_escaped(data.ui_locale) + "\"";
  if (data.system_locale) attributes += " data-system-locale=\"" + markup_escaped(*data.system_locale) + "\"";
  if (data.reloaded_route) attributes += " data-start-route=\"" + markup_escaped(*data.reloaded_route) + "\" data-start-reloaded=\"true\"";
  if (data.window_kept) attributes += " data-start-window=\"kept\"";
  // The list carries its own double quotes, so it has to be escaped to stay within the style
  // attribute.
  if (const auto families = css_family_list(data.desktop_font); !families.empty())
    attributes += " style=\"--desktop-font: " + markup_escaped(families) + "\"";
  const auto root = page.find(kEmptyRoot, after);
  // Needs both the markup and the exact empty root element; otherwise only the attributes are
  // added.
  const bool first_page = !data.first_page.empty() && root != std::string_view::npos;
  if (first_page) attributes += " data-first-page-locale=\"" + markup_escaped(data.first_page_locale) + "\"";
  std::string out;
  // The 32 spare bytes cover the 22 that " data-first-page inert" adds to the root tag.
  out.reserve(page.size() + attributes.size() + data.first_page.size() + 32);
  out.append(page.substr(0, after)).append(attributes);
  if (!first_page) return out.append(page.substr(after));
  // The interface's build output, from the program's own asset table.
  out.append(page.substr(after, root - after))
      .append("<div id=\"root\" data-first-page inert>")
      .append(data.first_page)
      .append("</div>")
      .append(page.substr(root + kEmptyRoot.size()));
  return out;
}

std::vector<std::string> inline_script_hashes(std::string_view page) {
  std::vector<std::string> hashes;
  // There is no step in the loop header, so each path that continues must first move `at` forward.
  for (std::size_t at = page.find("<script"); at != std::string_view::npos; at = page.find("<script", at)) {
    const auto tag_end = page.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const auto tag = page.substr(at, tag_end - at);
    // "<script" is 7 characters long; a bare "<script>" has nothing after them and counts as a
    // space.
    const auto next = tag.size() > 7 ? tag[7] : ' ';
    if (next != ' ' && next != '\t' && next != '\n') {  // another element ("<scripts>")
      at = tag_end;
      continue;
    }
    const auto end = page.find("</script>", tag_end);
    if (end == std::string_view::npos) break;
    // Moved before the src test, so that skipped scripts are passed over too and "<script" inside
    // a body isn't taken for a tag.
    at = end;
    if (tag.find(" src=") != std::string_view::npos) continue;
    // The exact bytes between the tags, whitespace included, since the browser hashes the same
    // text.
    const auto body = page.substr(tag_end + 1, end - tag_end - 1);
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(body.data()), static_cast<gssize>(body.size()));
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(checksum, digest, &length);
    g_checksum_free(checksum);
    gchar* encoded = g_base64_encode(digest, length);
    hashes.push_back(std::string("'sha256-") + encoded + "'");
    g_free(encoded);
  }
  return hashes;
}

std::string font_family_of(std::string_view font_setting) {
  // Pango needs a terminated string, which a string_view doesn't promise.
  const std::string setting(font_setting);
  PangoFontDescription* description = pango_font_description_from_string(setting.c_str());
  const char* family = description ? pango_font_description_get_family(description) : nullptr;
  // Copied before the description is freed, as the description owns the family text.
  std::string out = family ? family : "";
  if (description) pango_font_description_free(description);
  return out;
}

}  // namespace pmx::shell
