#pragma once
// The one window, "main": a frameless, transparent GTK window holding the web
// view that shows the embedded interface through our own URI scheme.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_recovery.hpp"
#include "shell/start_document.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GdkDragContext GdkDragContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace pmx::shell {

inline constexpr std::string_view kScheme = "pelmarotix";

struct MainWindowHooks {
  // A bridge message: the posted JSON text, the page's URI, and the way to answer it.
  std::function<void(std::string message, std::string page_uri, std::move_only_function<void(std::string)> answer)>
      on_message;
  std::function<void()> on_document_committed;          // a new document replaced the old one
  std::function<void(std::vector<std::string>)> on_drop;  // files dropped onto the window
  std::function<void()> on_automation_close;            // the automation session closed the view
  std::function<bool()> on_close_requested;             // true: the window stays (closing is prevented)
  std::function<std::optional<StartData>()> start_data;  // what the entry page is served with, once known
  // True while the services are still being built: the entry page is then
  // held back, for a while, until `services_ready` (see MainWindow).
  std::function<bool()> services_pending;
  // The origins of the loopback servers the page talks to, as bound now (the
  // playback server's): the entry page's policy admits them and no other port.
  std::function<std::vector<std::string>()> own_servers;
  // The interface's language now, for the program's own page; and where the logs are.
  std::function<std::string()> page_locale;
  std::function<std::string()> log_dir;
  // Asks the user where to export the logs and writes them there; answers on
  // the main thread (ok, and the file or the failure), or not at all when the
  // user cancelled.
  std::function<void(std::string title, std::move_only_function<void(bool, std::string)> done)> export_logs;
  // The page's web process ended: what the page had open (its dialogs) goes with it.
  std::function<void()> on_page_ended;
};

class MainWindow {
 public:
  MainWindow(GtkApplication* app, const AppContext& context, bool automation,
             const std::filesystem::path& web_data_dir, const std::string& bridge_script, MainWindowHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Whether the window has been shown at any time, by anyone (it may have
  // been hidden to the tray since).
  bool ever_shown() const { return ever_shown_; }
  void load(const std::string& uri);
  // The build's copy of the first page in `locale`, if the interface has one.
  std::optional<std::string> first_page(const std::string& locale) const;
  // Hands events to the page's bridge (the JSON text of Bridge::SendEvents).
  void send_events(const std::string& events_json);
  // The services are up: an entry page held back for them is served now,
  // drawn, with the answers its first calls would get.
  void services_ready();
  // Before the window is brought forward (the user asked for it): a page
  // whose web process ended and that waits to be loaded again is loaded now,
  // so the window never comes back empty.
  void bring_back_page();

 private:
  struct Callbacks;
  // The paths of the drag over the window, kept until it is dropped.
  struct DragPaths {
    GdkDragContext* context = nullptr;
    std::vector<std::string> paths;
    bool dropped = false;
    void keep(GdkDragContext* drag, std::vector<std::string> next);
  };
  void hand_over_drop();
  void serve(WebKitURISchemeRequest* request);
  void serve_held();
  void page_ended(PageEnd reason);
  void load_after_end();
  void reload_interface();
  void show_ended_page();
  void release_held();
  void act_on(EndedPageAction action);
  std::string page_locale() const;

  AssetTable assets_;
  NavigationPolicy navigation_;
  std::string page_policy() const;
  std::vector<std::string> script_hashes_;  // the entry page's inline scripts, fixed for the run
  std::string entry_uri_;    // what load() was given: shown again after a foreign document
  DragPaths drag_;
  MainWindowHooks hooks_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  bool ever_shown_ = false;
  std::vector<WebKitURISchemeRequest*> held_;  // entry page requests waiting for the services
  unsigned held_timeout_ = 0;
  // Test runs: how long the entry page of a reload is held back, so that an
  // end can be placed before the interface reports its route.
  std::chrono::milliseconds reload_hold_{0};
  // What the next entry page is served with after its web process ended
  // (and so told to say it was reloaded): the route it showed, and whether
  // the window is to be left as it is (a window the user has seen: hidden,
  // minimised or behind another stays so, and takes no focus).
  struct Recovery {
    std::string route;
    bool window_kept = false;
  };
  std::optional<Recovery> recovery_;
  RouteMemory route_;
  PageEnds ends_;
  bool page_dead_ = false;    // ended and not loaded again yet
  unsigned recovery_source_ = 0;
  std::optional<EndedPageState> ended_;  // the program's page, while it is shown
  bool closing_ = false;
  const AppContext& context_;
};

}  // namespace pmx::shell
