#pragma once
// When the window's web process ends (an engine fault, the out-of-memory
// killer, a kill), the window would keep its last frame with nothing behind
// it. The page is loaded again where it was; a page that keeps ending is not
// reloaded in a loop but replaced by a small page of the program's own,
// independent of the interface's bundle, that says what happened and offers
// a new try and the logs. Headless: the window applies what is decided here.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace pmx::shell {

// Why the engine says the web process ended.
enum class PageEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };

// The reason as written in the log ("crashed", "exceeded_memory_limit", "terminated_by_api").
std::string_view page_end_name(PageEnd reason);

// Counts the ends of the page and paces what follows them. The page is
// loaded again after a wait that starts at `kFirstWait` and doubles with each
// end of a run, up to `kLongestWait`: a web process that fails on every page
// (a broken graphics stack, a sandbox, a memory limit) then costs a few
// processes a minute instead of one after another for ever. A run ends when a
// page loaded stays up for `kSpan`. At `kLimit` ends within `kSpan` the
// program's page is shown instead of the interface, and stays the page shown
// after further ends until the user asks for the interface again (`retried`).
class PageEnds {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLimit = 3;
  static constexpr Clock::duration kSpan = std::chrono::minutes(1);
  static constexpr Clock::duration kFirstWait = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestWait = std::chrono::minutes(1);

  enum class Next { Reload, ShowEndedPage };
  struct Decision {
    Next next = Next::Reload;
    Clock::duration wait{};  // before the next page is loaded
    int step = 1;            // the end's place in its run, from 1
    // The program's page comes now in place of the interface's.
    bool ended_page_begins = false;
  };

  // Records an end at `now` and says what to do about it.
  Decision ended(Clock::time_point now);
  // A page was loaded at `now` (after the wait, or at once for the user).
  void loaded(Clock::time_point now) { loaded_at_ = now; }
  // The user asked for the interface (the program's page's Try again).
  void retried() { ended_page_ = false; }
  // The ends within the span as last counted.
  int recent() const { return static_cast<int>(ends_.size()); }
  bool ended_page() const { return ended_page_; }

 private:
  std::deque<Clock::time_point> ends_;
  std::optional<Clock::time_point> loaded_at_;
  int run_ = 0;  // ends in the run so far
  bool ended_page_ = false;
};

// The interface's route in the address of the page (the interface mirrors
// its in-memory route there: "pelmarotix://localhost/index.html#/history/1");
// none when the address names none, or one that is not a plain route.
std::optional<std::string> reported_route(std::string_view page_uri);

// The last route the interface reported. A page just loaded has no route in
// its address until the interface writes one, and the program's own page has
// none: neither forgets the route reported before them.
class RouteMemory {
 public:
  void address_changed(std::string_view page_uri);
  const std::string& route() const { return route_; }

 private:
  std::string route_ = "/";
};

// Where the program's page lives and what its buttons ask for: navigations
// to these addresses are the program's to act on, never loaded.
inline constexpr std::string_view kEndedPagePath = "/window-ended";
inline constexpr std::string_view kRetryPath = "/window-ended/retry";
inline constexpr std::string_view kExportLogsPath = "/window-ended/export-logs";

enum class EndedPageAction { None, Retry, ExportLogs };
// What a navigation to `path` (the path of one of our addresses) asks for.
EndedPageAction ended_page_action(std::string_view path);

// What the program's page says.
struct EndedPageState {
  PageEnd reason = PageEnd::Crashed;
  int ends = 0;             // how often the page ended within the span
  std::string log_dir;      // where the logs are
  std::string export_note;  // the outcome of the last log export, already in the page's language; may be empty
  bool told = false;        // the log has said it is shown
};

// The texts of the program's page in one of the interface's languages
// ("en", "zh-Hans", "zh-Hant", "ja", "ko"; any other gets English).
struct EndedPageTexts {
  std::string_view lang;
  std::string_view title;
  std::string_view message;  // {ends}, {reason}, {app}
  std::string_view reason_crashed;
  std::string_view reason_memory;
  std::string_view reason_api;
  std::string_view retry;
  std::string_view logs_hint;
  std::string_view export_logs;
  std::string_view logs_kept;  // {dir}
  std::string_view exported;   // {path}
  std::string_view export_failed;  // {error}
  std::string_view app_name;
};
const EndedPageTexts& ended_page_texts(std::string_view locale);

// The page itself: plain HTML with its own style, no script, two forms whose
// buttons navigate to the action addresses.
std::string ended_page_html(const EndedPageState& state, std::string_view locale);
// Its policy: nothing loads, nothing runs; forms go to our own pages only.
inline constexpr std::string_view kEndedPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// The note after a log export, in the page's language.
std::string export_note(std::string_view locale, bool ok, std::string_view path_or_error);

}  // namespace pmx::shell
