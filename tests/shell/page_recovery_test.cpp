/*
 * Checks what happens when the web process behind the window ends: how long to wait, and whether
 * to load the interface again or the program's own page that explains the trouble. PageEnds
 * decides this from the times passed to loaded(), ended() and retried(), so whole minutes are
 * played through without waiting. The later tests cover what surrounds that decision: the route
 * remembered for the next load, the HTML of the program's page with its two actions, and the start
 * data written into the interface's document.
 */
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
  // An end counts while it is less than a minute old: with the last one at 59s the first still
  // counts, at 60s it no longer does. Ends 40 seconds apart never have more than two inside one
  // minute.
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
    // A fresh object for each case, because it remembers earlier ends. Only the last decision is
    // compared.
    PageEnds ends;
    Next next = Next::Reload;
    for (const auto at : c.at) next = ends.ended(start + at).next;
    EXPECT_EQ(next, c.last) << c.name;
  }
}

TEST(PageEnds, NamesTheEnginesReasons) {
  EXPECT_EQ(page_end_name(PageEnd::Crashed), "crashed");
  EXPECT_EQ(page_end_name(PageEnd::ExceededMemoryLimit), "exceeded_memory_limit");
  EXPECT_EQ(page_end_name(PageEnd::TerminatedByApi), "terminated_by_api");
}

// A page that ends each time a second after it is loaded, for as long as
// `for_how_long`: the loads it gets, as the window makes them.
struct Loop {
  // Loads after the first one; the first is made before the loop and not counted here.
  int loads = 0;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<Next> nexts;
};
// Plays the window's part: load, stay up for `up_for`, end, wait as told, load again. Each end
// adds one wait and one decision.
Loop end_each_page(PageEnds& ends, PageEnds::Clock::time_point start, std::chrono::seconds for_how_long,
                   std::chrono::seconds up_for = 1s) {
  Loop loop;
  auto now = start;
  ends.loaded(now);
  while (now + up_for < start + for_how_long) {
    now += up_for;
    const auto decision = ends.ended(now);
    loop.waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(decision.wait));
    loop.nexts.push_back(decision.next);
    now += decision.wait;
    // A wait that reaches past the end of the period leads to no further load, so it is not
    // counted.
    if (now >= start + for_how_long) break;
    ends.loaded(now);
    ++loop.loads;
  }
  return loop;
}

TEST(PageEnds, WaitsLongerAfterEachEndOfARunUpToAMinute) {
  PageEnds ends;
  const auto start = PageEnds::Clock::time_point{} + 1h;
  const auto loop = end_each_page(ends, start, 10min);
  // Ten minutes are ample: eight ends need eight seconds of uptime and 123 seconds of waits before
  // the last of them. The check also protects the copy of the first eight below.
  ASSERT_GE(loop.waits.size(), 8u);
  const std::vector<std::chrono::milliseconds> first(loop.waits.begin(), loop.waits.begin() + 8);
  // The wait doubles from one second; after 32 it would be 64 and is held at 60.
  EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  for (const auto wait : loop.waits) EXPECT_LE(wait, 60s);
  // The program's page from the third end on, never the interface by itself again.
  EXPECT_EQ(loop.nexts[0], Next::Reload);
  // The ends fall at 1, 3 and 6 seconds, so the third is the third within a minute. Later waits of
  // 60 seconds spread the ends out, yet the decision must not fall back to Reload.
  EXPECT_EQ(loop.nexts[1], Next::Reload);
  for (std::size_t i = 2; i < loop.nexts.size(); ++i) EXPECT_EQ(loop.nexts[i], Next::ShowEndedPage) << i;
}

TEST(PageEnds, AFailingEngineCostsAFewWebProcessesAMinute) {
  struct Case {
    const char* name;
    std::chrono::seconds up_for;
    int most_processes;
  };
  // The first web process and the loads after it, within the minute.
  const Case cases[] = {{"killed a second after it appears", 1s, 6}, {"killed at once", 0s, 6}};
  for (const auto& c : cases) {
    PageEnds ends;
    const auto loop = end_each_page(ends, PageEnds::Clock::time_point{} + 1h, 60s, c.up_for);
    EXPECT_LE(loop.loads + 1, c.most_processes) << c.name;
    // The lower bound keeps the test from passing with a recovery that hardly tries.
    EXPECT_GE(loop.loads, 3) << c.name;
  }
}

TEST(PageEnds, APageThatStoodAMinuteStartsTheRunAgain) {
  PageEnds ends;
  const auto start = PageEnds::Clock::time_point{} + 1h;
  ends.loaded(start);
  EXPECT_EQ(ends.ended(start + 1s).wait, 1s);
  ends.loaded(start + 2s);
  EXPECT_EQ(ends.ended(start + 3s).wait, 2s);
  ends.loaded(start + 5s);
  // Up for a minute: the next end waits the first wait again, and counts alone.
  const auto later = ends.ended(start + 5s + 60s);
  EXPECT_EQ(later.wait, 1s);
  // `step` is the place of this end in its run; 1 shows that the two earlier ends are forgotten.
  EXPECT_EQ(later.step, 1);
  EXPECT_EQ(later.next, Next::Reload);
}

// Follows one PageEnds through the third end, an end of the program's page and two retries. The
// order matters, since each decision rests on the calls before it.
TEST(PageEnds, TheProgramsPageStaysUntilTheUserAsksForTheInterface) {
  PageEnds ends;
  const auto start = PageEnds::Clock::time_point{} + 1h;
  ends.loaded(start);
  ends.ended(start + 1s);
  ends.ended(start + 3s);
  const auto third = ends.ended(start + 6s);
  EXPECT_EQ(third.next, Next::ShowEndedPage);
  EXPECT_TRUE(third.ended_page_begins);
  // Ends of the program's page, spread out: still the program's page, told once.
  ends.loaded(start + 10s);
  // By now the first three ends are over a minute old and would not count any more, so the
  // program's page stays because it was chosen, not because of the count. It stood 59 seconds, one
  // too few to start the run again.
  const auto later = ends.ended(start + 10s + 59s);
  EXPECT_EQ(later.next, Next::ShowEndedPage);
  EXPECT_FALSE(later.ended_page_begins);
  // Try again: the interface, and an engine still failing does not start the fast loop anew.
  ends.retried();
  ends.loaded(start + 2min);
  const auto after_retry = ends.ended(start + 2min + 1s);
  EXPECT_EQ(after_retry.next, Next::Reload);
  // The fifth end of the same run: 1, 2, 4, 8, then 16 seconds. A retry brings back the interface
  // but does not shorten the waits.
  EXPECT_EQ(after_retry.wait, 16s);
  ends.loaded(start + 2min + 17s);
  EXPECT_EQ(ends.ended(start + 2min + 18s).next, Next::Reload);
  ends.loaded(start + 2min + 50s);
  // The ends since the retry came at 2:01, 2:18 and 2:51, all within 50 seconds.
  EXPECT_EQ(ends.ended(start + 2min + 51s).next, Next::ShowEndedPage) << "three ends within the minute again";
  ends.retried();
  ends.loaded(start + 5min);
  EXPECT_EQ(ends.ended(start + 7min).next, Next::Reload) << "an interface that stood a while";
}

// The route is the part after the hash and must start with a single slash. A second slash, a
// quote, an angle bracket or a space makes the whole route invalid instead of being cut out.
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
  // An address without a usable route gives no value; the caller chooses the fallback, here the
  // start route.
  for (const auto& [uri, route] : cases) EXPECT_EQ(reported_route(uri).value_or("/"), route) << uri;
  // A route can also be refused for its length alone.
  EXPECT_EQ(reported_route("pelmarotix://localhost/#/" + std::string(600, 'a')), std::nullopt);
}

// One memory goes through all addresses in this order. Those without a valid route leave the last
// one in place, while an explicit "#/" does set it back to the start.
TEST(PageRoute, IsTheLastOneReportedUntilAnotherIs) {
  RouteMemory memory;
  EXPECT_EQ(memory.route(), "/");
  const std::pair<const char*, const char*> addresses[] = {
      {"pelmarotix://localhost/#/history", "/history"},
      // The page loaded again, before the interface wrote its route.
      {"pelmarotix://localhost/", "/history"},
      {"pelmarotix://localhost/window-ended", "/history"},
      {"pelmarotix://localhost/#//evil.example/x", "/history"},
      {"pelmarotix://localhost/#/", "/"},
      {"pelmarotix://localhost/#/settings/ai", "/settings/ai"},
  };
  for (const auto& [address, route] : addresses) {
    memory.address_changed(address);
    EXPECT_EQ(memory.route(), route) << address;
  }
}

// The path has to match exactly: a trailing slash or anything after it means no action.
TEST(EndedPage, ActionsAreItsTwoAddressesOnly) {
  EXPECT_EQ(ended_page_action("/window-ended/retry"), EndedPageAction::Retry);
  EXPECT_EQ(ended_page_action("/window-ended/export-logs"), EndedPageAction::ExportLogs);
  for (const char* other : {"/window-ended", "/window-ended/", "/", "/index.html", "/window-ended/retry/x"})
    EXPECT_EQ(ended_page_action(other), EndedPageAction::None) << other;
}

TEST(EndedPage, SaysWhatHappenedInThePagesLanguageWithItsButtonsAndNoScript) {
  // The reason, the number of ends, the log directory, and no export note yet.
  EndedPageState state{PageEnd::ExceededMemoryLimit, 3, "/home/u/.local/share/app.pelmarotix/logs", {}};
  const auto en = ended_page_html(state, "en");
  EXPECT_NE(en.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(en.find("<h1 id=\"ended-title\">The window stopped working</h1>"), std::string::npos);
  EXPECT_NE(en.find("ended 3 times within a minute (it used more memory than it may), so Pelmarotix stopped"),
            std::string::npos);
  EXPECT_NE(en.find("The logs are kept in /home/u/.local/share/app.pelmarotix/logs"), std::string::npos);
  // The buttons submit to plain addresses, so they work on a page without any script.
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
    // A placeholder still in the text would mean that a translation was not filled in.
    for (const char* placeholder : {"{ends}", "{reason}", "{app}", "{dir}"})
      EXPECT_EQ(page.find(placeholder), std::string::npos) << lang << ": " << placeholder;
  }
  EXPECT_NE(ended_page_html(state, "zh-Hans").find("一分钟内结束了 3 次（内存用量超出限制），沛墨声"), std::string::npos);
  EXPECT_NE(ended_page_html(state, "fr").find("<html lang=\"en\">"), std::string::npos);
}

// Directory names and error messages may contain any character, so markup in them has to show up
// escaped, and escaped just once.
TEST(EndedPage, WritesWhatItShowsAsText) {
  EndedPageState state{PageEnd::Crashed, 3, "/tmp/<b>&\"logs\"", {}};
  // The last argument is the error text when the export failed and the path of the written file
  // when it succeeded.
  state.export_note = export_note("en", false, "cannot open \"<x>\"");
  const auto page = ended_page_html(state, "en");
  EXPECT_NE(page.find("The logs are kept in /tmp/&lt;b&gt;&amp;&quot;logs&quot;"), std::string::npos);
  EXPECT_NE(page.find("role=\"status\">The logs could not be exported: cannot open &quot;&lt;x&gt;&quot;</p>"),
            std::string::npos);
  EXPECT_EQ(export_note("ja", true, "/tmp/l.txt"), "ログを /tmp/l.txt に書き出しました");
}

TEST(StartDocument, CarriesTheRouteOfAPageLoadedAgainAndAWindowLeftAsItWas) {
  constexpr std::string_view page = "<!doctype html>\n<html lang=\"en\"><body><div id=\"root\"></div></body></html>";
  StartData data{.ui_theme = "light", .ui_locale = "en"};
  // A first start has no route to return to, so the attribute is left out entirely, not written
  // empty.
  EXPECT_EQ(with_start_data(page, data).find("data-start-route"), std::string::npos);
  // The quote in the route would end the attribute early if it were written as it is; it must
  // arrive as an entity.
  data.reloaded_route = "/history/\"x";
  data.window_kept = true;
  const auto served = with_start_data(page, data);
  EXPECT_NE(served.find(" data-start-route=\"/history/&quot;x\" data-start-reloaded=\"true\" data-start-window=\"kept\""),
            std::string::npos);
}

}  // namespace
}  // namespace pmx::shell
