#pragma once
// The interface's entry page as served: once the services are up, the page
// carries the answers it would otherwise ask for first (the stored theme and
// language choice, the system's language) and the desktop's font, so that
// it can draw its first page and show the window without a round trip.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::shell {

struct StartData {
  std::string ui_theme;
  std::string ui_locale;
  std::optional<std::string> system_locale;
  std::string desktop_font;  // family list as the desktop names it ("Cantarell", "Noto Sans, Sans"); may be empty
  // The build's copy of the first page in the start language, drawn inside
  // the page's root element until the interface replaces it; may be empty.
  std::string first_page;
  std::string first_page_locale;
  // After the page's web process ended: the route it showed (served as the
  // route to start at), and that the window is to be left as it is (hidden,
  // minimised or behind another), so the page loaded again neither shows it
  // nor takes the focus. A page served so tells the user once that the
  // window was reloaded.
  std::optional<std::string> reloaded_route;
  bool window_kept = false;
};

// `page` with the data as attributes of its root element and the first page
// inside its empty "root" element; what the page lacks is left out.
std::string with_start_data(std::string_view page, const StartData& data);

// The language the interface starts in, by the interface's own rule: the
// stored choice unless it is "system" (or not one of ours), else the
// system's language when it is one of ours, else English.
std::string start_locale(std::string_view ui_locale, const std::optional<std::string>& system_locale);

// The page's policy sources ("'sha256-…'") of the inline scripts of `page`,
// the build's entry page: the script it writes inside the page runs while
// the page is parsed, one trip through the web engine shorter than a file.
std::vector<std::string> inline_script_hashes(std::string_view page);

// The family part of a font setting such as "Cantarell 11" or "Noto Sans Bold 10".
std::string font_family_of(std::string_view font_setting);

}  // namespace pmx::shell
