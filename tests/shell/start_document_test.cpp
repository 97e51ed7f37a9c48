#include "shell/start_document.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"
#include "shell/embedded_file.hpp"

namespace pmx::shell {
namespace {

constexpr std::string_view kPage =
    "<!doctype html>\n<html lang=\"en\">\n  <head></head>\n  <body>\n    <div id=\"root\"></div>\n  </body>\n</html>\n";

TEST(StartDocument, CarriesTheAnswersAndTheFirstPageInsideTheRoot) {
  StartData data{.ui_theme = "dark",
                 .ui_locale = "system",
                 .system_locale = "zh-CN",
                 .desktop_font = "Cantarell",
                 .first_page = "<div class=\"x\">转写</div>",
                 .first_page_locale = "zh-Hans"};
  const auto page = with_start_data(kPage, data);
  EXPECT_NE(page.find("<html data-start-served=\"true\" data-ui-theme=\"dark\" data-ui-locale=\"system\" "
                      "data-system-locale=\"zh-CN\" style=\"--desktop-font: &quot;Cantarell&quot;\" "
                      "data-first-page-locale=\"zh-Hans\" lang=\"en\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<div id=\"root\" data-first-page inert><div class=\"x\">转写</div></div>\n  </body>"),
            std::string::npos)
      << page;
}

TEST(StartDocument, LeavesOutWhatItDoesNotHave) {
  const auto page = with_start_data(kPage, StartData{.ui_theme = "light", .ui_locale = "en"});
  EXPECT_NE(page.find("<html data-start-served=\"true\" data-ui-theme=\"light\" data-ui-locale=\"en\" lang=\"en\">"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("data-system-locale"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  // A page without a root element, or whose root is not empty, gets no first page.
  const std::string no_root = "<html><body><main></main></body></html>";
  EXPECT_EQ(with_start_data(no_root, StartData{.first_page = "<p>x</p>", .first_page_locale = "en"}).find("<p>x</p>"),
            std::string::npos);
  EXPECT_EQ(with_start_data("<body>no root element</body>", StartData{}), "<body>no root element</body>");
  EXPECT_EQ(with_start_data("<htmlx>", StartData{}), "<htmlx>");
}

// The stored choice and the system's language come from outside the page's
// own text: nothing in them may end an attribute or a CSS string.
TEST(StartDocument, EscapesWhatItCarries) {
  const auto page = with_start_data(kPage, StartData{.ui_theme = "dark\" onload=\"x",
                                                     .ui_locale = "<script>&",
                                                     .system_locale = "en'",
                                                     .desktop_font = "Evil\", Sans\\ Bold\n\" x, , Noto Sans"});
  const auto at = page.find("<html");
  const auto html = page.substr(at, page.find('>', at) + 1 - at);
  EXPECT_EQ(html,
            "<html data-start-served=\"true\" data-ui-theme=\"dark&quot; onload=&quot;x\" "
            "data-ui-locale=\"&lt;script&gt;&amp;\" data-system-locale=\"en&#39;\" "
            "style=\"--desktop-font: &quot;Evil\\&quot;&quot;, &quot;Sans\\\\ Bold\\&quot; x&quot;, "
            "&quot;Noto Sans&quot;\" lang=\"en\">");
}

// The interface's own table of cases: both sides pick the same language.
TEST(StartLocale, FollowsTheInterfacesRule) {
  std::ifstream in(std::string(PMX_SOURCE_DIR) + "/web/src/locales/startLocales.json");
  const auto cases = nlohmann::json::parse(in);
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    const auto choice = c[0].get<std::string>();
    const auto system = c[1].is_null() ? std::nullopt : std::optional<std::string>(c[1].get<std::string>());
    EXPECT_EQ(start_locale(choice, system), c[2].get<std::string>()) << c.dump();
  }
}

TEST(FontFamilyOf, TakesTheFamilyOfADesktopFontSetting) {
  EXPECT_EQ(font_family_of("Cantarell 11"), "Cantarell");
  EXPECT_EQ(font_family_of("Noto Sans Bold Italic 10"), "Noto Sans");
  EXPECT_EQ(font_family_of("Ubuntu, Sans 10"), "Ubuntu,Sans");
  EXPECT_EQ(font_family_of(""), "");
}

// Only scripts written inside the page are hashed, each by exactly its text.
TEST(InlineScriptHashes, HashesEachInlineScriptByItsText) {
  constexpr std::string_view page =
      "<head><script type=\"module\" async crossorigin src=\"/assets/index.js\"></script>"
      "<style>p{}</style></head><body><div id=\"root\"></div>\n    <script>alert(1)</script>"
      "<scripts>x</scripts><script></script></body>";
  EXPECT_EQ(inline_script_hashes(page),
            (std::vector<std::string>{"'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
                                      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"}));
  EXPECT_TRUE(inline_script_hashes(kPage).empty());
  EXPECT_TRUE(inline_script_hashes("<script>never closed").empty());
}

// The build's first pages are in the table, one per language, and each fits
// the entry page the table serves.
TEST(StartDocument, TheInterfaceBuildHasAFirstPagePerLanguage) {
  const AssetTable table(generated::web_assets());
  const auto entry = table.get("/index.html");
  ASSERT_TRUE(entry);
  ASSERT_NE(entry->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  for (std::string_view locale : {"en", "zh-Hans", "zh-Hant", "ja", "ko"}) {
    const std::string key = "/prerendered/" + std::string(locale) + ".html";
    const auto page = table.get(key);
    ASSERT_TRUE(page && page->key == key) << key;
    EXPECT_NE(page->bytes.find("<nav"), std::string::npos) << key;
    EXPECT_EQ(page->bytes.find("data-testid"), std::string::npos) << key;
    EXPECT_EQ(page->bytes.find(" href="), std::string::npos) << key;
  }
  // The page's first script is written inside the page, after the root, so
  // that it runs once the served first page is parsed; the style sheet it
  // needs is written in too, ahead of it.
  const auto served = with_start_data(entry->bytes, StartData{.ui_theme = "dark", .ui_locale = "en", .first_page = "<nav></nav>",
                                                              .first_page_locale = "en"});
  const auto root = served.find("<div id=\"root\" data-first-page inert><nav></nav></div>");
  const auto script = served.find("<script>");
  ASSERT_NE(root, std::string::npos);
  EXPECT_GT(script, root);
  EXPECT_LT(served.find("<style>"), root);
  // The one link left to the sheet is disabled: never fetched, it keeps
  // the chunk loader from fetching a second copy.
  const auto link = served.find("<link rel=\"stylesheet\"");
  ASSERT_NE(link, std::string::npos);
  EXPECT_NE(served.substr(link, served.find('>', link) - link).find(" disabled"), std::string::npos);
  EXPECT_EQ(served.find("rel=\"stylesheet\"", served.find('>', link)), std::string::npos);
  EXPECT_EQ(inline_script_hashes(entry->bytes).size(), 1u);
}

}  // namespace
}  // namespace pmx::shell
