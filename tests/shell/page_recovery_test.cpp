#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/start_document.hpp"

namespace pmx::shell {
namespace {

using namespace std::chrono_literals;
using Next = PageEnds::Next;

TEST(PageEnds, ReloadsUntilThePageEndedThreeTimesWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> at;  // the ends, from a fixed start
    Next last;
  };
  const Case cases[] = {
      {"one end", {0s}, Next::Reload},
      {"two within the minute", {0s, 30s}, Next::Reload},
      {"three within the minute", {0s, 20s, 59s}, Next::ShowEndedPage},
      {"the first end a minute old no longer counts", {0s, 20s, 60s}, Next::Reload},
      {"a fourth right after the program's page shows it again", {0s, 1s, 2s, 3s}, Next::ShowEndedPage},
      {"ends spread over minutes never stop the reloads", {0s, 40s, 80s, 120s, 160s}, Next::Reload},
  };
  const auto start = PageEnds::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    PageEnds ends;
    Next next = Next::Reload;
    for (const auto at : c.at) next = ends.ended(start + at);
    EXPECT_EQ(next, c.last) << c.name;
  }
}

TEST(PageEnds, NamesTheEnginesReasons) {
  EXPECT_EQ(page_end_name(PageEnd::Crashed), "crashed");
  EXPECT_EQ(page_end_name(PageEnd::ExceededMemoryLimit), "exceeded_memory_limit");
  EXPECT_EQ(page_end_name(PageEnd::TerminatedByApi), "terminated_by_api");
}

TEST(PageRoute, IsTheRouteTheInterfaceMirroredIntoItsAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"pelmarotix://localhost/index.html#/history/0190-ab", "/history/0190-ab"},
      {"pelmarotix://localhost/index.html#/settings/ai/openai", "/settings/ai/openai"},
      {"pelmarotix://localhost/index.html?hold-window#/recording", "/recording"},
      {"pelmarotix://localhost/index.html#/history?q=%E4%BC%9A", "/history?q=%E4%BC%9A"},
      {"pelmarotix://localhost/index.html", "/"},
      {"pelmarotix://localhost/index.html#", "/"},
      {"pelmarotix://localhost/index.html#history", "/"},
      // Not a route the interface writes: the page starts at its start.
      {"pelmarotix://localhost/index.html#//evil.example/x", "/"},
      {"pelmarotix://localhost/index.html#/a\"><script>", "/"},
      {"pelmarotix://localhost/index.html#/a b", "/"},
      {"", "/"},
  };
  for (const auto& [uri, route] : cases) EXPECT_EQ(route_of_page(uri), route) << uri;
  EXPECT_EQ(route_of_page("pelmarotix://localhost/#/" + std::string(600, 'a')), "/");
}

TEST(EndedPage, ActionsAreItsTwoAddressesOnly) {
  EXPECT_EQ(ended_page_action("/window-ended/retry"), EndedPageAction::Retry);
  EXPECT_EQ(ended_page_action("/window-ended/export-logs"), EndedPageAction::ExportLogs);
  for (const char* other : {"/window-ended", "/window-ended/", "/", "/index.html", "/window-ended/retry/x"})
    EXPECT_EQ(ended_page_action(other), EndedPageAction::None) << other;
}

TEST(EndedPage, SaysWhatHappenedInThePagesLanguageWithItsButtonsAndNoScript) {
  EndedPageState state{PageEnd::ExceededMemoryLimit, 3, "/home/u/.local/share/app.pelmarotix/logs", {}};
  const auto en = ended_page_html(state, "en");
  EXPECT_NE(en.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(en.find("<h1 id=\"ended-title\">The window stopped working</h1>"), std::string::npos);
  EXPECT_NE(en.find("ended 3 times within a minute (it used more memory than it may), so Pelmarotix stopped"),
            std::string::npos);
  EXPECT_NE(en.find("The logs are kept in /home/u/.local/share/app.pelmarotix/logs"), std::string::npos);
  EXPECT_NE(en.find("action=\"/window-ended/retry\"><button type=\"submit\" class=\"primary\" id=\"ended-retry\" "
                    "autofocus>Try again</button>"),
            std::string::npos);
  EXPECT_NE(en.find("action=\"/window-ended/export-logs\"><button type=\"submit\" id=\"ended-export-logs\">Export logs"),
            std::string::npos);
  EXPECT_EQ(en.find("<script"), std::string::npos);
  EXPECT_EQ(en.find("role=\"status\""), std::string::npos);  // no export yet

  // Every language the interface ships, with its own texts; others get English.
  for (const char* lang : {"zh-Hans", "zh-Hant", "ja", "ko"}) {
    const auto page = ended_page_html(state, lang);
    EXPECT_NE(page.find(std::string("<html lang=\"") + lang + "\">"), std::string::npos) << lang;
    EXPECT_EQ(page.find("Try again"), std::string::npos) << lang;
    for (const char* placeholder : {"{ends}", "{reason}", "{app}", "{dir}"})
      EXPECT_EQ(page.find(placeholder), std::string::npos) << lang << ": " << placeholder;
  }
  EXPECT_NE(ended_page_html(state, "zh-Hans").find("一分钟内结束了 3 次（内存用量超出限制），沛墨声"), std::string::npos);
  EXPECT_NE(ended_page_html(state, "fr").find("<html lang=\"en\">"), std::string::npos);
}

TEST(EndedPage, WritesWhatItShowsAsText) {
  EndedPageState state{PageEnd::Crashed, 3, "/tmp/<b>&\"logs\"", {}};
  state.export_note = export_note("en", false, "cannot open \"<x>\"");
  const auto page = ended_page_html(state, "en");
  EXPECT_NE(page.find("The logs are kept in /tmp/&lt;b&gt;&amp;&quot;logs&quot;"), std::string::npos);
  EXPECT_NE(page.find("role=\"status\">The logs could not be exported: cannot open &quot;&lt;x&gt;&quot;</p>"),
            std::string::npos);
  EXPECT_EQ(export_note("ja", true, "/tmp/l.txt"), "ログを /tmp/l.txt に書き出しました");
}

TEST(StartDocument, CarriesTheRouteOfAPageLoadedAgainAndAHiddenWindow) {
  constexpr std::string_view page = "<!doctype html>\n<html lang=\"en\"><body><div id=\"root\"></div></body></html>";
  StartData data{.ui_theme = "light", .ui_locale = "en"};
  EXPECT_EQ(with_start_data(page, data).find("data-start-route"), std::string::npos);
  data.reloaded_route = "/history/\"x";
  data.window_hidden = true;
  const auto served = with_start_data(page, data);
  EXPECT_NE(served.find(" data-start-route=\"/history/&quot;x\" data-start-reloaded=\"true\" data-start-window=\"hidden\""),
            std::string::npos);
}

}  // namespace
}  // namespace pmx::shell
