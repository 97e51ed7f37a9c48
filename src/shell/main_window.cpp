#include "shell/main_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.hpp"
#include "common/test_variables.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_recovery.hpp"
#include "shell/png.hpp"
#include "shell/web_memory.hpp"

namespace pmx::shell {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::shell";

// A script message's reply, answered exactly once; one left unanswered is
// rejected when dropped, so the page's promise never hangs. It holds a WebKit
// object, so it is kept on the main thread only (see script_message): whoever
// answers holds a ticket, never the reply.
//
// It holds no JavaScript context or value, and the answer goes back as the
// reply's error message, plain text the page's bridge reads as the envelope
// (bridge_script.cpp). A value needs a JSCContext kept until the answer, and
// the only one there is, the message's, is WebKit's shared context: WebKit
// drops it after ten idle seconds and makes a new one for the next message.
// A reply still waiting then (a sign-in request waiting for its time-out)
// kept the old engine alive beside the new one, and releasing it later
// crashed the program in the engine's string table.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() {
    expect_main_thread();
    if (reply_) answer(R"({"ok":false,"error":"dropped"})");
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& envelope_text) {
    expect_main_thread();
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_, envelope_text.c_str());
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
};

// How long an entry page asked for before the services are up waits for them.
constexpr std::chrono::milliseconds kEntryPageHold{1000};

// The action a navigation to one of our addresses asks for ("pelmarotix://localhost/window-ended/retry?").
std::optional<std::string_view> path_of_ours(std::string_view uri) {
  if (!uri.starts_with(kOrigin) || uri.size() == kOrigin.size() || uri[kOrigin.size()] != '/') return std::nullopt;
  const std::string_view path = uri.substr(kOrigin.size());
  return path.substr(0, path.find_first_of("?#"));
}

EndedPageAction page_action_of(std::string_view uri) {
  const auto path = path_of_ours(uri);
  return path ? ended_page_action(*path) : EndedPageAction::None;
}

std::vector<std::string> entry_script_hashes(const AssetTable& assets) {
  auto entry = assets.get(kEntryPage);
  return entry ? inline_script_hashes(entry->bytes) : std::vector<std::string>{};
}

}  // namespace

struct MainWindow::Callbacks {
  static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::string_view(path) == kEndedPagePath) return serve_ended_page(self, request);
    // A page asked for before the services are up would start without the
    // answers and its first page, and make its first calls only to wait for
    // the same services: it waits for them here instead, for a while. Its
    // web process and the parse of what it needs have started meanwhile.
    const auto entry_page = [&] {
      const EmbeddedFile* file = self->assets_.resolve(path ? path : "/");
      return file && file->path == kEntryPage;
    };
    const bool pending = self->hooks_.services_pending && self->hooks_.services_pending();
    const bool reload_held = self->recovery_ && self->reload_hold_.count() > 0;
    if ((pending || reload_held) && entry_page()) {
      self->held_.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
      if (self->held_timeout_ == 0) {
        const auto hold = pending ? kEntryPageHold : self->reload_hold_;
        self->held_timeout_ = g_timeout_add(static_cast<guint>(hold.count()), &Callbacks::hold_ended, self);
      }
      return;
    }
    self->serve(request);
  }

  // The services are still not up: the page is served as built, and its
  // first calls wait for them.
  static gboolean hold_ended(gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->held_timeout_ = 0;
    if (self->hooks_.services_pending && self->hooks_.services_pending())
      log::warn("pelmarotix_lib::shell", "[shell][window] entry_page_released waited_ms={}", kEntryPageHold.count());
    self->serve_held();
    return G_SOURCE_REMOVE;
  }

  static void serve_request(MainWindow* self, WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = self->assets_.get(path ? path : "/");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    if (asset->key == kEntryPage && self->hooks_.start_data) {
      if (auto start = self->hooks_.start_data()) {
        if (auto recovery = std::exchange(self->recovery_, std::nullopt)) {
          start->reloaded_route = recovery->route;
          start->window_kept = recovery->window_kept;
          // The first page drawn ahead is the start route's.
          if (recovery->route != "/") start->first_page.clear();
        }
        asset->bytes = with_start_data(asset->bytes, *start);
      }
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    auto* owned = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // Module scripts and fetches are CORS requests, even from our own origin.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
    soup_message_headers_set_content_type(headers, asset->content_type.c_str(), nullptr);
    // The interface's page carries its policy; the pages it frames (sign-in,
    // diagrams) carry their own, stricter ones.
    if (asset->key == kEntryPage) {
      const std::string policy = self->page_policy();
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The program's own page, built here: it needs nothing of the interface's
  // bundle, whose page is what keeps ending.
  static void serve_ended_page(MainWindow* self, WebKitURISchemeRequest* request) {
    if (!self->ended_) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* owned = new std::string(ended_page_html(*self->ended_, self->page_locale()));
    const auto size = static_cast<gint64>(owned->size());
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_set_content_type(headers, "text/html", nullptr);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kEndedPagePolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->closing_) return;
    self->page_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::ExceededMemoryLimit
                     : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? PageEnd::TerminatedByApi
                                                                         : PageEnd::Crashed);
  }

  static gboolean recover(gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->recovery_source_ = 0;
    if (self->page_dead_) self->load_after_end();
    return G_SOURCE_REMOVE;
  }

  // The interface mirrors its route into the address (and the engine tells
  // each change); kept here, since the address of a page still loading, or
  // of the program's own page, names none.
  static void uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<MainWindow*>(data)->route_.address_changed(uri ? uri : "");
  }

  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    MainThreadCallback<std::string> answer(
        [pending = std::make_unique<PendingReply>(reply)](std::string envelope_text) {
          pending->answer(envelope_text);
        });
    // Our page posts its message as JSON text: the engine then carries one
    // string, never an object whose keys it would keep in its string table.
    char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string message = json ? json : "null";
    g_free(json);
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->hooks_.on_message(std::move(message), uri ? uri : "",
                            [answer = std::move(answer)](std::string envelope_text) mutable {
                              answer(std::move(envelope_text));
                            });
    return TRUE;
  }

  // "about:" documents get no response to decide on, and a navigation does
  // not say which frame it is for (frames may show them): the top frame is
  // held to our pages when such a document commits there, by going back.
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && !self->navigation_.allows_response(uri, true) && !self->entry_uri_.empty()) {
      log::warn(kTarget, "[shell][window] navigation_refused");
      // Back to our page (from the page cache, as it was, when it is there).
      if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
      else webkit_web_view_load_uri(view, self->entry_uri_.c_str());
      return;
    }
    if (self->hooks_.on_document_committed) self->hooks_.on_document_committed();
  }

  // The window shows our own pages only, and its frames the frame origins the
  // interface names: every other navigation and every new window is refused;
  // links leave through the opener, which the page calls itself. "about:"
  // documents (empty frames) stay allowed.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    const auto* self = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      log::warn(kTarget, "[shell][window] new_window_refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    bool allowed = true;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The buttons of the program's page ask the program, they load nothing.
      if (const auto asked = page_action_of(uri ? uri : ""); asked != EndedPageAction::None) {
        webkit_policy_decision_ignore(decision);
        // Acted on outside the engine's signal (the window outlives the loop's tasks).
        post_to_main([window = const_cast<MainWindow*>(self), asked] { window->act_on(asked); });
        return TRUE;
      }
      allowed = self->navigation_.allows_navigation(uri ? uri : "");
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      allowed = self->navigation_.allows_response(uri ? uri : "",
                                                  webkit_response_policy_decision_is_main_frame_main_resource(response));
    }
    if (allowed) return FALSE;
    log::warn(kTarget, "[shell][window] navigation_refused");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->hooks_.on_automation_close) self->hooks_.on_automation_close();
  }

  // Files dropped onto the window reach the interface as paths, not as
  // browser file objects, and never navigate the page away. The view asks for
  // a drag's data as soon as it enters, so the paths are only kept then and
  // handed over on the drop itself: a drag that merely crosses the window
  // imports nothing. The view keeps its own handling of both signals, so the
  // page sees the drag (its drop overlay) and finishes the drop.
  static void drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint,
                                 guint, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    if (paths.empty()) return;
    self->drag_.keep(drag, std::move(paths));
    // Dropped before its data arrived: the drop is handed over now.
    if (self->drag_.dropped) self->hand_over_drop();
  }

  static gboolean drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    if (self->drag_.context != drag) self->drag_.keep(drag, {});
    self->drag_.dropped = true;
    if (!self->drag_.paths.empty()) self->hand_over_drop();
    return FALSE;
  }
  static WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<MainWindow*>(data)->view_;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.product_name.c_str());
    webkit_application_info_set_version(info, self->context_.semver.major, self->context_.semver.minor,
                                        self->context_.semver.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), self);
    log::info(kTarget, "[shell][automation] session_started");
  }

  static void shown(GtkWidget*, gpointer data) { static_cast<MainWindow*>(data)->ever_shown_ = true; }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    return self->hooks_.on_close_requested && self->hooks_.on_close_requested();
  }
};

MainWindow::MainWindow(GtkApplication* app, const AppContext& context, bool automation,
                       const std::filesystem::path& web_data_dir, const std::string& script, MainWindowHooks hooks)
    : assets_(context.assets),
      navigation_(NavigationPolicy::for_interface(assets_, test_variable(kFrameOriginEnv))),
      script_hashes_(entry_script_hashes(assets_)),
      hooks_(std::move(hooks)),
      context_(context) {
  const WindowConfig& config = context.window;
  // Local storage and caches persist between runs, under the data directory.
  const std::string data_dir = (web_data_dir / "data").string();
  const std::string cache_dir = (web_data_dir / "cache").string();
  WebKitWebsiteDataManager* data_manager =
      config.incognito || web_data_dir.empty()  // no data directory: keep nothing
          ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                         "base-cache-directory", cache_dir.c_str(), nullptr);
  // Without settings the engine keeps its own (a limit of the machine's RAM,
  // at most 3 GB).
  WebKitMemoryPressureSettings* pressure = nullptr;
  if (const auto release = web_memory_release()) {
    pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, release->limit_mib);
    // Strict before conservative: each must stay above the one below it.
    webkit_memory_pressure_settings_set_strict_threshold(pressure, release->strict);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, release->conservative);
    webkit_memory_pressure_settings_set_poll_interval(pressure, release->poll_seconds);
  }
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                                 "memory-pressure-settings", pressure, nullptr));
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &Callbacks::scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&Callbacks::automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&Callbacks::script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kBridgeHandler).c_str(), nullptr);

  // WebKitGTK has no zoom keys of its own, so with zoom hot keys off there is nothing to bind.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, automation);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Callbacks::load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(&Callbacks::view_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Callbacks::decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Callbacks::web_process_terminated), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&Callbacks::uri_changed), this);
  if (const char* hold = test_variable("PELMAROTIX_TEST_RELOAD_HOLD_MS"))
    reload_hold_ = std::chrono::milliseconds(std::clamp(std::atol(hold), 0L, 60'000L));
  if (config.drag_drop_enabled) {
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Callbacks::drag_data_received), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&Callbacks::drag_drop), this);
  }

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  if (config.min_width > 0 && config.min_height > 0) {
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, config.focus);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  if (GdkPixbuf* icon = pixbuf_from_png(context.icon_png)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Callbacks::delete_event), this);
  g_signal_connect(window_, "show", G_CALLBACK(&Callbacks::shown), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(GTK_WIDGET(window_));
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

void MainWindow::DragPaths::keep(GdkDragContext* drag, std::vector<std::string> next) {
  if (context != drag) {
    // Held so that a later drag can never reuse the address of this one.
    if (context) g_object_unref(context);
    context = drag ? GDK_DRAG_CONTEXT(g_object_ref(drag)) : nullptr;
    dropped = false;
  }
  paths = std::move(next);
}

void MainWindow::hand_over_drop() {
  auto paths = std::move(drag_.paths);
  drag_.keep(nullptr, {});
  if (hooks_.on_drop) hooks_.on_drop(std::move(paths));
}

MainWindow::~MainWindow() {
  expect_main_thread();
  closing_ = true;
  if (recovery_source_ != 0) g_source_remove(recovery_source_);
  drag_.keep(nullptr, {});
  release_held();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (web_context_) g_object_unref(web_context_);
}

void MainWindow::serve(WebKitURISchemeRequest* request) { Callbacks::serve_request(this, request); }

void MainWindow::serve_held() {
  if (held_timeout_ != 0) g_source_remove(std::exchange(held_timeout_, 0));
  for (auto* request : std::exchange(held_, {})) {
    serve(request);
    g_object_unref(request);
  }
}

void MainWindow::services_ready() { serve_held(); }

std::string MainWindow::page_policy() const {
  return navigation_.page_policy(script_hashes_, hooks_.own_servers ? hooks_.own_servers() : std::vector<std::string>{});
}

std::optional<std::string> MainWindow::first_page(const std::string& locale) const {
  const std::string key = "/prerendered/" + locale + ".html";
  auto asset = assets_.get(key);
  if (!asset || asset->key != key) return std::nullopt;  // the table answers unknown paths with the entry page
  return std::move(asset->bytes);
}

std::string MainWindow::page_locale() const { return hooks_.page_locale ? hooks_.page_locale() : std::string("en"); }

void MainWindow::page_ended(PageEnd reason) {
  // Requests held for the page that is gone have no one to serve.
  release_held();
  if (hooks_.on_page_ended) hooks_.on_page_ended();
  const auto decision = ends_.ended(std::chrono::steady_clock::now());
  const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(decision.wait).count();
  // One line for each end: the run's step says how fast the ends come.
  log::warn(kTarget, "[shell][window] web_process_terminated reason={} route={} recent_ends={} step={} wait_ms={}",
            page_end_name(reason), route_.route(), ends_.recent(), decision.step, wait_ms);
  if (decision.next == PageEnds::Next::ShowEndedPage) {
    if (!ended_) ended_ = EndedPageState{reason, ends_.recent(), hooks_.log_dir ? hooks_.log_dir() : std::string(), {}};
    else ended_->reason = reason;
    ended_->ends = std::max(ended_->ends, ends_.recent());
  } else {
    ended_.reset();
  }
  // Later, outside the engine's signal: a web process that fails on every
  // page must not make the window start one after another.
  page_dead_ = true;
  if (recovery_source_ != 0) g_source_remove(recovery_source_);
  recovery_source_ = g_timeout_add(static_cast<guint>(wait_ms), &Callbacks::recover, this);
}

void MainWindow::load_after_end() {
  if (ends_.ended_page()) return show_ended_page();
  reload_interface();
}

void MainWindow::release_held() {
  if (held_timeout_ != 0) g_source_remove(std::exchange(held_timeout_, 0));
  for (auto* request : std::exchange(held_, {})) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page is gone, or the window");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
}

void MainWindow::reload_interface() {
  page_dead_ = false;
  ended_.reset();
  ends_.loaded(std::chrono::steady_clock::now());
  // A window the user has seen is left as it is: hidden, minimised or behind
  // another window, it stays so. One never shown yet is shown by the new
  // page as at a first start.
  const bool hidden = ever_shown_ && !gtk_widget_get_visible(GTK_WIDGET(window_));
  recovery_ = Recovery{route_.route(), ever_shown_};
  log::info(kTarget, "[shell][window] page_reloaded route={} hidden={}", route_.route(), hidden);
  webkit_web_view_load_uri(view_, entry_uri_.c_str());
}

void MainWindow::show_ended_page() {
  page_dead_ = false;
  ends_.loaded(std::chrono::steady_clock::now());
  // Said once: its loads after further ends are in their own lines.
  if (!std::exchange(ended_->told, true)) log::warn(kTarget, "[shell][window] ended_page_shown recent_ends={}", ended_->ends);
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + std::string(kEndedPagePath)).c_str());
}

void MainWindow::act_on(EndedPageAction action) {
  if (!ended_) return;  // only the program's page offers them
  if (action == EndedPageAction::Retry) {
    log::info(kTarget, "[shell][window] ended_page_retry");
    ends_.retried();
    if (recovery_source_ != 0) g_source_remove(std::exchange(recovery_source_, 0));
    return reload_interface();
  }
  if (action != EndedPageAction::ExportLogs || !hooks_.export_logs) return;
  const auto locale = page_locale();
  hooks_.export_logs(std::string(ended_page_texts(locale).export_logs), [this, locale](bool ok, std::string text) {
    // The interface came back meanwhile, or the page ended and waits: the
    // file is written, the note has no page to go on.
    if (!ended_ || page_dead_) return;
    ended_->export_note = export_note(locale, ok, text);
    show_ended_page();
  });
}

void MainWindow::bring_back_page() {
  if (!page_dead_) return;
  if (recovery_source_ != 0) g_source_remove(std::exchange(recovery_source_, 0));
  load_after_end();
}

void MainWindow::load(const std::string& uri) {
  entry_uri_ = uri;
  ends_.loaded(std::chrono::steady_clock::now());
  webkit_web_view_load_uri(view_, uri.c_str());
}

// One function body for every burst, its events passed as an argument: the
// engine compiles it once. A script text per burst (the events written into
// it) is a new program each time, compiled anew and kept in the engine's code
// cache, which garbage collections do not empty.
void MainWindow::send_events(const std::string& events_json) {
  expect_main_thread();
  static constexpr std::string_view kReceive = "if (window.__PMX_BRIDGE__) window.__PMX_BRIDGE__.__receive(events);";
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "events", g_variant_new_string(events_json.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  webkit_web_view_call_async_javascript_function(view_, kReceive.data(), static_cast<gssize>(kReceive.size()), arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

}  // namespace pmx::shell
