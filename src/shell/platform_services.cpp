/*
 * Carries out what the page asks of the desktop, from window control and dialogs to file writes,
 * notifications and links. PlatformServices::call finds a handler by name in one table, gives it
 * the arguments, the grant and the reply, and turns an exception into an error answer. Many
 * handlers answer before they return; real dialogs keep the reply with their GTK signal handler
 * until a response, and slow work runs on the blocking pool and answers through the main loop.
 * Paths picked in a dialog are recorded in a shared FileScope, which the file operations consult
 * later. Open dialogs are tracked so that the destructor can close them while the services still
 * exist.
 */
#include "shell/platform_services.hpp"

#include <filesystem>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/atomic_file.hpp"
#include "command/arguments.hpp"
#include "common/log.hpp"
#include "common/private_files.hpp"
#include "shell/main_loop.hpp"
#include "shell/notification_body.hpp"
#include "shell/rendering.hpp"

namespace pmx::shell {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::shell";

using command::Arguments;

// An optional argument: absent or null gives the fallback.
template <class T>
T arg_or(const Arguments& args, std::string_view key, T fallback) {
  // Two layers: the outer one fails when the value has the wrong type, which throws and becomes
  // the error answer in call; the inner one is empty when the argument is absent or null.
  auto value = args.optional<T>(key);
  if (!value) throw std::invalid_argument(fmt::format("invalid argument `{}`: {}", key, value.error()));
  return std::move(*value).value_or(std::move(fallback));
}

std::string required_text(const Arguments& args, std::string_view key) {
  // A wrong type, an absent key and null all end in the same error. An empty string passes, which
  // lets a text file be written with no contents.
  auto text = args.optional<std::string>(key);
  if (!text || !*text) throw std::invalid_argument(fmt::format("missing text argument `{}`", key));
  return std::move(**text);
}

Json path_text(const char* path) { return Json(std::string(path)); }

// libnotify keeps one unguarded connection to the notification server for the
// whole program, and notifications are shown from the blocking pool: one at a
// time, each notification object made, shown and released by the same worker.
std::mutex& notify_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs `work` on the blocking pool; its answer goes back to the page from the
// main loop. The reply itself never leaves the main thread: the worker holds
// only its ticket, so the reply's last release is never the worker's.
template <class Work>
void answer_from_worker(Runtime& runtime, ServiceReply& reply, Work work) {
  // The reply is moved out here, on the main thread, before the worker starts; the calling handler
  // must not use it afterwards. `work` runs on another thread, so it should own whatever it reads.
  runtime.spawn_blocking([on_main = MainThreadCallback<ServiceAnswer>(std::move(reply)),
                          work = std::move(work)]() mutable { on_main.post(work()); });
}

}  // namespace

// An array is a queue of answers and anything else is a single answer. An answer that is itself a
// list therefore needs a second pair of brackets: {"open": [["/a", "/b"]]} queues one answer with
// two paths, while {"open": ["/a", "/b"]} queues two answers for two dialogs. An empty object
// still gives a script, and with it no real dialog is shown.
std::optional<DialogScript> DialogScript::from_json(const Json& script) {
  if (!script.is_object()) return std::nullopt;
  DialogScript out;
  for (const auto& [kind, answers] : script.items()) {
    auto& queue = out.answers_[kind];
    if (answers.is_array()) {
      for (const auto& a : answers) queue.push_back(a);
    } else {
      queue.push_back(answers);
    }
  }
  return out;
}

// Answers are used up in order. Once a kind has run out, or was never scripted, the result is
// empty and the dialog functions take that as a cancelled dialog.
std::optional<Json> DialogScript::next(std::string_view kind) {
  const auto it = answers_.find(kind);
  if (it == answers_.end() || it->second.empty()) return std::nullopt;
  Json answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

// Picks the folder in order of preference: the one named by the default path, the last one used,
// then the fallback, which is taken unchecked. For a save, "/home/u/out/a.srt" with an existing
// "/home/u/out" gives that folder and the name "a.srt"; a bare "a.srt" gives only the name, and
// the folder comes from the later choices.
ChooserStart chooser_start(std::string_view default_path, bool save, std::string_view last_folder,
                           std::string_view fallback) {
  namespace fs = std::filesystem;
  ChooserStart start;
  // The overloads with an error code don't throw, so an unreadable or missing path simply counts
  // as no directory and the next choice is tried.
  std::error_code ec;
  const fs::path given(default_path);
  if (!default_path.empty()) {
    // An existing directory is a place to save in, not a suggested file name. When opening, the
    // name stays empty.
    if (save && !fs::is_directory(given, ec)) start.name = given.filename().string();
    // A relative path gives no folder, as it would be resolved against the program's working
    // directory.
    if (given.is_absolute()) {
      if (fs::is_directory(given, ec)) start.folder = given.string();
      else if (fs::is_directory(given.parent_path(), ec)) start.folder = given.parent_path().string();
    }
  }
  if (start.folder.empty() && !last_folder.empty() && fs::is_directory(fs::path(last_folder), ec)) {
    start.folder = std::string(last_folder);
  }
  if (start.folder.empty()) start.folder = std::string(fallback);
  return start;
}

// Drops the encoding and keeps the two script modifiers, placing the script before the region as
// BCP 47 wants it: "zh_CN.UTF-8" becomes "zh-CN" and "sr_RS@latin" becomes "sr-Latn-RS". Other
// modifiers are dropped, so "de_DE@euro" becomes "de-DE". "C" and "POSIX" name no language and
// give nothing, also with an encoding as in "C.UTF-8".
std::optional<std::string> bcp47_from_posix(std::string_view posix) {
  const auto cut = posix.find_first_of(".@");
  std::string_view base = posix.substr(0, cut);
  std::string_view modifier;
  if (const auto at = posix.find('@'); at != std::string_view::npos) modifier = posix.substr(at + 1);
  if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
  std::string tag;
  const auto underscore = base.find('_');
  tag = std::string(base.substr(0, underscore));
  if (modifier == "latin") tag += "-Latn";
  if (modifier == "cyrillic") tag += "-Cyrl";
  if (underscore != std::string_view::npos) tag += "-" + std::string(base.substr(underscore + 1));
  return tag;
}

std::optional<std::string> system_locale_tag() {
  // GLib lists the user's languages with the preferred one first, and owns the list. Only the
  // first entry is used; when it is "C", no tag is given.
  const char* const* names = g_get_language_names();
  return names && names[0] ? bcp47_from_posix(names[0]) : std::nullopt;
}

// `info` has been moved from by the time autostart_ is built, so the name is read from the member
// info_. This needs info_ to be declared before autostart_, since members are initialised in the
// order of their declaration.
PlatformServices::PlatformServices(GtkWindow* window, WebKitWebView* view, std::shared_ptr<Runtime> runtime,
                                   AppInfo info, ProcessControl process, std::optional<DialogScript> dialogs,
                                   std::shared_ptr<FileScope> files)
    : window_(window),
      view_(view),
      runtime_(std::move(runtime)),
      info_(std::move(info)),
      process_(std::move(process)),
      dialogs_(std::move(dialogs)),
      files_(std::move(files)),
      autostart_(info_.name) {}

PlatformServices::~PlatformServices() {
  expect_main_thread();
  // Open dialogs hold pointers to this object in their signal handlers, so they go first, while
  // the members those handlers use are still there.
  close_dialogs();
  // A worker holds this lock while it shows a notification; taking it keeps the shutdown of
  // libnotify from falling in the middle of that.
  std::lock_guard lock(notify_mutex());
  if (notify_is_initted()) notify_uninit();
}

void PlatformServices::show_main_window() {
  // The three calls deal with a window that is hidden, minimized or behind others, in that order;
  // a hidden window has to be shown before it can be raised.
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

bool PlatformServices::window_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

// One operation of the page: its arguments, its grant and the reply it owes.
struct PlatformServices::Operation {
  // The references and the name belong to the call in progress and are valid only until the
  // handler returns. A handler that answers later must move the reply out and copy the values it
  // needs.
  std::string_view name;
  const Arguments& args;
  const Grant& grant;
  ServiceReply& reply;

  void done(Json value = nullptr) { reply(ServiceAnswer(std::move(value))); }
};

// The operations by name. Closing the main window only hides it; the program
// stays in the tray.
struct PlatformServices::Operations {
  using Handler = void (*)(PlatformServices&, Operation&);

  static void toggle_maximize(PlatformServices& s, Operation& op) {
    if (gtk_window_is_maximized(s.window_)) gtk_window_unmaximize(s.window_);
    else gtk_window_maximize(s.window_);
    op.done();
  }

  static void hide(PlatformServices& s, Operation& op) {
    gtk_widget_hide(GTK_WIDGET(s.window_));
    op.done();
  }

  static void set_theme(PlatformServices& s, Operation& op) {
    const auto theme = arg_or<std::string>(op.args, "theme", "");
    // Empty is a valid choice and means the desktop's theme; only other unknown names are refused.
    if (!theme.empty() && theme != "light" && theme != "dark")
      return op.reply(std::unexpected(fmt::format("unknown window theme `{}`", theme)));
    // Every change of the setting makes GTK load its theme again (~20 ms of
    // the main loop, in the way of the window's first show): it is touched
    // only when the page's choice differs from what we last gave it.
    const std::optional<bool> dark = theme.empty() ? std::nullopt : std::optional<bool>(theme == "dark");
    // Three states are compared: dark, light and no choice. A second "dark" in a row changes
    // nothing and is still answered.
    if (dark != s.dark_theme_) {
      GtkSettings* settings = gtk_settings_get_default();
      // No theme means the desktop's own choice: drop our value rather than
      // writing "light" over a dark desktop.
      if (!dark) gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
      else g_object_set(settings, "gtk-application-prefer-dark-theme", *dark, nullptr);
      s.dark_theme_ = dark;
    }
    op.done();
  }

  static void set_background_color(PlatformServices& s, Operation& op) {
    // Components run from 0 to 255 and are scaled to GDK's 0 to 1: [255, 0, 51] becomes 1.0, 0.0,
    // 0.2. With three components the colour is opaque; without the argument it is fully
    // transparent.
    const auto color = arg_or<std::vector<int>>(op.args, "color", {0, 0, 0, 0});
    if (color.size() < 3) return op.reply(std::unexpected("color must be [r, g, b] or [r, g, b, a]"));
    GdkRGBA rgba{color[0] / 255.0, color[1] / 255.0, color[2] / 255.0, color.size() > 3 ? color[3] / 255.0 : 1.0};
    webkit_web_view_set_background_color(s.view_, &rgba);
    op.done();
  }

  // The interface's zoom, kept between 50 and 200 %: a level far outside
  // makes the page unreadable or its controls unreachable.
  static void set_zoom(PlatformServices& s, Operation& op) {
    const double level = arg_or<double>(op.args, "value", 1.0);
    // std::clamp would pass NaN through to the web view, so values that aren't finite are refused
    // first. A finite 3.0 is accepted and becomes 2.0.
    if (!std::isfinite(level)) return op.reply(std::unexpected("value must be a number"));
    webkit_web_view_set_zoom_level(s.view_, std::clamp(level, 0.5, 2.0));
    op.done();
  }

  static void is_minimized(PlatformServices& s, Operation& op) {
    // The GDK window exists only once the widget has been realized; before that the answer is "not
    // minimized".
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s.window_));
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    op.done((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }

  static void size(PlatformServices& s, Operation& op) {
    int w = 0, h = 0;
    gtk_window_get_size(s.window_, &w, &h);
    // GTK counts in logical pixels, and the page gets device pixels: 800 by 600 at scale 2 is
    // reported as 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(s.window_));
    op.done(Json{{"width", w * scale}, {"height", h * scale}});
  }

  // String operation only: nothing is checked against the disk.
  static void join_paths(PlatformServices&, Operation& op) {
    const auto parts = op.args.optional<std::vector<std::string>>("paths");
    if (!parts || !*parts) throw std::invalid_argument("missing list argument `paths`");
    std::filesystem::path joined;
    // An absolute part replaces everything before it: "a" and "/b" give "/b". Dots are resolved as
    // text afterwards, so "/home/u", ".." and "x" give "/home/x" even if "u" is a symbolic link.
    for (const auto& part : **parts) joined /= part;
    op.done(Json(joined.lexically_normal().string()));
  }

  static void write_clipboard(PlatformServices&, Operation& op) {
    const auto text = required_text(op.args, "text");
    // GTK copies the text, so the local string may go at the end of the function. The length is in
    // bytes, not characters.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    op.done();
  }

  static void locale(PlatformServices&, Operation& op) {
    const auto tag = system_locale_tag();
    op.done(tag ? Json(*tag) : Json(nullptr));
  }

  static void exit_process(PlatformServices& s, Operation& op) {
    // Read before anything is answered, so a code of the wrong type is refused and the program
    // keeps running.
    const int code = arg_or<int>(op.args, "code", 0);
    // Answered first, as the page may have no chance to get a reply once the exit has begun. The
    // restart below keeps the same order.
    op.done();
    s.process_.exit(code);
  }

  static void restart(PlatformServices& s, Operation& op) {
    op.done();
    s.process_.restart();
  }

  static void updater(PlatformServices& s, Operation& op) {
    if (!s.updater_) return op.reply(std::unexpected("the updater is not available"));
    // One handler serves several operations, so the name goes along to tell them apart. The reply
    // is handed over with it, and answering is then up to the updater.
    s.updater_(op.name, op.args.json(), std::move(op.reply));
  }

  static void write_log(PlatformServices&, Operation& op) {
    const int level = arg_or<int>(op.args, "level", 3);
    const auto message = required_text(op.args, "message");
    const auto location = arg_or<std::string>(op.args, "location", "<anonymous>");
    // Levels outside the range go to the nearest end: 0 is logged as Trace and 9 as Error. Without
    // a level the message is Info.
    const log::Level mapped = level <= 1   ? log::Level::Trace
                              : level == 2 ? log::Level::Debug
                              : level == 3 ? log::Level::Info
                              : level == 4 ? log::Level::Warn
                                           : log::Level::Error;
    // Checked before the location is formatted, so a message below the log's level costs little.
    if (log::enabled(mapped)) log::write(mapped, fmt::format("webview:{}", location), message);
    op.done();
  }

  // Maps each operation name to its handler; several names may share one. Each handler has to
  // answer the reply once or hand it on, otherwise the page's call stays open. The handlers that
  // take op.name use it to tell apart the operations they share, so a name changed here must be
  // changed in their comparisons too.
  static constexpr std::pair<std::string_view, Handler> kTable[] = {
      {"window.show", [](PlatformServices& s, Operation& op) {
         s.show_main_window();
         op.done();
       }},
      {"window.hide", hide},
      {"window.close", hide},
      {"window.minimize", [](PlatformServices& s, Operation& op) {
         gtk_window_iconify(s.window_);
         op.done();
       }},
      {"window.set_focus", [](PlatformServices& s, Operation& op) {
         gtk_window_present(s.window_);
         op.done();
       }},
      {"window.toggle_maximize", toggle_maximize},
      {"window.internal_toggle_maximize", toggle_maximize},
      {"window.start_dragging", [](PlatformServices& s, Operation& op) {
         s.start_dragging();
         op.done();
       }},
      {"window.set_theme", set_theme},
      {"window.set_background_color", set_background_color},
      {"webview.set_zoom", set_zoom},
      {"window.is_maximized",
       [](PlatformServices& s, Operation& op) { op.done(gtk_window_is_maximized(s.window_) != FALSE); }},
      {"window.is_visible", [](PlatformServices& s, Operation& op) { op.done(s.window_visible()); }},
      {"window.is_minimized", is_minimized},
      {"window.is_focused", [](PlatformServices& s, Operation& op) { op.done(gtk_window_is_active(s.window_) != FALSE); }},
      {"window.is_decorated",
       [](PlatformServices& s, Operation& op) { op.done(gtk_window_get_decorated(s.window_) != FALSE); }},
      {"window.is_resizable",
       [](PlatformServices& s, Operation& op) { op.done(gtk_window_get_resizable(s.window_) != FALSE); }},
      {"window.title",
       [](PlatformServices& s, Operation& op) {
         const char* title = gtk_window_get_title(s.window_);
         op.done(Json(title ? title : ""));
       }},
      {"window.inner_size", size},
      {"window.outer_size", size},
      {"window.scale_factor",
       [](PlatformServices& s, Operation& op) { op.done(gtk_widget_get_scale_factor(GTK_WIDGET(s.window_))); }},
      {"app.name", [](PlatformServices& s, Operation& op) { op.done(s.info_.name); }},
      {"app.version", [](PlatformServices& s, Operation& op) { op.done(s.info_.version); }},
      {"app.identifier", [](PlatformServices& s, Operation& op) { op.done(s.info_.identifier); }},
      {"app.bundle_type", [](PlatformServices& s, Operation& op) { op.done(s.info_.package_kind); }},
      {"dialog.open", [](PlatformServices& s, Operation& op) { s.open_dialog(op.args, op.reply); }},
      {"dialog.save", [](PlatformServices& s, Operation& op) { s.save_dialog(op.args, op.reply); }},
      {"dialog.message", [](PlatformServices& s, Operation& op) { s.message_dialog(op.args, op.reply); }},
      {"fs.write_file", [](PlatformServices& s, Operation& op) { s.write_file(op.name, op.args, op.reply); }},
      {"fs.write_text_file", [](PlatformServices& s, Operation& op) { s.write_file(op.name, op.args, op.reply); }},
      {"fs.exists", [](PlatformServices& s, Operation& op) { s.write_file(op.name, op.args, op.reply); }},
      {"path.join", join_paths},
      {"clipboard.write_text", write_clipboard},
      {"notification.notify", [](PlatformServices& s, Operation& op) { s.notify(op.args, op.reply); }},
      {"opener.open_url", [](PlatformServices& s, Operation& op) { s.open_url(op.args, op.grant, op.reply); }},
      {"autostart.enable", [](PlatformServices& s, Operation& op) { s.autostart(op.name, op.reply); }},
      {"autostart.disable", [](PlatformServices& s, Operation& op) { s.autostart(op.name, op.reply); }},
      {"autostart.is_enabled", [](PlatformServices& s, Operation& op) { s.autostart(op.name, op.reply); }},
      {"os.locale", locale},
      {"process.exit", exit_process},
      {"process.restart", restart},
      {"updater.check", updater},
      {"updater.download_and_install", updater},
      {"resources.close", updater},
      {"log.log", write_log},
  };

  // A linear search over a short table. An unknown name gives null, which call reports as not
  // supported.
  static Handler find(std::string_view name) {
    for (const auto& [operation, handler] : kTable)
      if (operation == name) return handler;
    return nullptr;
  }
};

// Handlers report bad arguments by throwing; the exception ends here and never reaches the main
// loop. The page then gets the operation's name and the text, for example "clipboard.write_text:
// missing text argument `text`".
void PlatformServices::call(std::string_view name, const Json& json, const Grant& grant, ServiceReply reply) {
  try {
    const auto handler = Operations::find(name);
    if (!handler) return reply(std::unexpected(fmt::format("{} is not supported on this platform", name)));
    const Arguments args(json);
    Operation operation{name, args, grant, reply};
    handler(*this, operation);
  } catch (const std::exception& e) {
    // Arguments are read before a reply is handed on, so it is still ours here.
    if (reply) reply(std::unexpected(fmt::format("{}: {}", name, e.what())));
  }
}

void PlatformServices::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Without a pointer device there is nothing to drag with; the operation is still answered as
  // done.
  if (!pointer) return;
  int x = 0, y = 0;
  // The page's request carries no GDK event, so the pointer's present position on the screen and
  // the primary button stand for the press that starts the drag.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

struct PlatformServices::ChooserRequest {
  // Data of one chooser's response handler. `services` and `last_folder` are borrowed from the
  // services, which therefore close every open chooser before they go.
  PlatformServices* services;
  ServiceReply reply;
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::string* last_folder = nullptr;  // the services' memory of the folder
};

void PlatformServices::chooser_response(GtkNativeDialog* dialog, int response, void* data) {
  expect_main_thread();
  auto* request = static_cast<ChooserRequest*>(data);
  // An empty reply means this chooser has been answered already; a second response does nothing.
  if (!request->reply) return;
  // Stays null for any response but accept, which is how the page learns that the user cancelled.
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The folder is remembered on an accepted choice only; the next chooser without a usable
    // default path starts there. GTK returns a fresh string that has to be freed.
    if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
      *request->last_folder = folder;
      g_free(folder);
    }
    // Both the list and the strings in it belong to the caller, hence the full free after the
    // loop.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* it = files; it; it = it->next) {
      const char* path = static_cast<const char*>(it->data);
      // A file picked to be opened is read, never written by the page.
      if (request->save) request->services->file_scope().allow_file(path);
      else if (request->directory) request->services->file_scope().allow_directory(path);
      else request->services->file_scope().allow_read(path);
      paths.push_back(path_text(path));
    }
    g_slist_free_full(files, g_free);
    // A save gives one path or null, an open gives a list even for a single file. The scripted
    // branches of the two dialogs keep to the same shapes.
    if (request->save) answer = paths.empty() ? Json(nullptr) : paths.front();
    else answer = std::move(paths);
  }
  // The reply is taken out before it is called, so the request is already spent if another
  // response arrives. This must come before close_chooser, which can free the request; nothing may
  // read `request` after that.
  std::exchange(request->reply, nullptr)(ServiceAnswer(std::move(answer)));
  // The request goes with the chooser (see show_chooser).
  request->services->close_chooser(GTK_FILE_CHOOSER_NATIVE(dialog));
}

namespace {

// The user's documents folder, else the home folder.
std::string documents_folder() {
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  return documents && *documents ? documents : g_get_home_dir();
}

// [{name, extensions: ["srt"]}] → one GTK filter per entry, "*.srt" patterns.
void add_filters(GtkFileChooser* chooser, const Arguments& args) {
  const Json* filters = args.find("filters");
  if (!filters || !filters->is_array()) return;
  for (const auto& entry : *filters) {
    // The new filter has a floating reference that the chooser takes over when the filter is
    // added, so it isn't released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
    // An entry with the extensions "srt" and "vtt" gets the patterns "*.srt" and "*.vtt". The
    // extensions are expected without a leading dot.
    for (const auto& ext : entry.value("extensions", Json::array())) {
      gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

void PlatformServices::open_dialog(const Arguments& args, ServiceReply& reply) {
  const bool directory = arg_or<bool>(args, "directory", false);
  const bool multiple = arg_or<bool>(args, "multiple", false);
  // With a script no GTK dialog is made. The access granted has to match that of chooser_response,
  // or later file operations would behave differently from a real pick.
  if (dialogs_) {
    auto answer = dialogs_->next("open").value_or(nullptr);
    // The page expects a list from this dialog, so a single scripted path is wrapped in one.
    if (answer.is_string()) answer = Json::array({answer});
    if (answer.is_array()) {
      for (const auto& p : answer) {
        if (directory) files_->allow_directory(p.get<std::string>());
        else files_->allow_read(p.get<std::string>());
      }
    }
    return reply(ServiceAnswer(std::move(answer)));
  }
  const auto title = arg_or<std::string>(args, "title", "");
  // Returns a reference that we own until close_chooser releases it. A null title lets GTK use its
  // own.
  auto* chooser = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), window_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  // Without a folder GTK opens at "Recent", never where the user's files are.
  const auto start = chooser_start(arg_or<std::string>(args, "defaultPath", ""), false, last_folder_, documents_folder());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.folder.c_str());
  if (!directory) add_filters(GTK_FILE_CHOOSER(chooser), args);
  // The request takes over the reply, which is empty for the caller from here on.
  show_chooser(chooser, new ChooserRequest{this, std::move(reply), directory, multiple, false, &last_folder_});
}

// The request lives as long as its chooser's handler: freed when the chooser
// goes, answered or not. A chooser still open when the services go (the
// program exits) is closed then, and its page call is answered as dropped.
void PlatformServices::show_chooser(GtkFileChooserNative* chooser, ChooserRequest* request) {
  // The last function is run by GObject when the handler is dropped, whatever the cause; it is the
  // one place where the request is deleted.
  g_signal_connect_data(chooser, "response", G_CALLBACK(&PlatformServices::chooser_response), request,
                        +[](gpointer data, GClosure*) {
                          expect_main_thread();
                          delete static_cast<ChooserRequest*>(data);
                        },
                        GConnectFlags{});
  // From here on close_dialogs can find the chooser, so it is entered before it is shown.
  open_choosers_.insert(chooser);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void PlatformServices::close_chooser(GtkFileChooserNative* chooser) {
  expect_main_thread();
  // The set decides who closes: a chooser no longer in it has been dealt with, and a second call
  // returns without touching the pointer.
  if (open_choosers_.erase(chooser) == 0) return;
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  // Gives up our reference from the chooser's creation. When the last one goes, the response
  // handler goes too and the request with it.
  g_object_unref(chooser);
}

void PlatformServices::close_dialogs() {
  // Both loops begin anew at the first element, because each step removes it from its set:
  // close_chooser erases the chooser itself, and a message dialog is erased by its "destroy"
  // handler. Without that handler the second loop would not end.
  expect_main_thread();
  while (!open_choosers_.empty()) close_chooser(*open_choosers_.begin());
  // Destroyed unanswered: the reply is released with the handler.
  while (!open_messages_.empty()) gtk_widget_destroy(*open_messages_.begin());
}

void PlatformServices::save_dialog(const Arguments& args, ServiceReply& reply) {
  if (dialogs_) {
    auto answer = dialogs_->next("save").value_or(nullptr);
    // A path to save to is allowed for writing, unlike the paths of an ordinary open dialog, which
    // are allowed for reading only.
    if (answer.is_string()) files_->allow_file(answer.get<std::string>());
    return reply(ServiceAnswer(std::move(answer)));
  }
  const auto title = arg_or<std::string>(args, "title", "");
  const auto suggested = arg_or<std::string>(args, "defaultPath", "");
  auto* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), window_,
                                              GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  // GTK asks before the user picks an existing file, so an accepted path already carries the
  // consent to replace it.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  // A bare name would be saved in the program's working directory.
  const auto start = chooser_start(suggested, true, last_folder_, documents_folder());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.folder.c_str());
  // Only fills in the name field; the file need not exist and the user can change it.
  if (!start.name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), start.name.c_str());
  add_filters(GTK_FILE_CHOOSER(chooser), args);
  show_chooser(chooser, new ChooserRequest{this, std::move(reply), false, false, true, &last_folder_});
}

void PlatformServices::message_dialog(const Arguments& args, ServiceReply& reply) {
  if (dialogs_) {
    // A script without an answer left counts as a refusal, the same as closing the dialog.
    auto answer = dialogs_->next("message").value_or(false);
    return reply(ServiceAnswer(std::move(answer)));
  }
  const auto message = required_text(args, "message");
  const auto title = arg_or<std::string>(args, "title", "");
  const auto kind = arg_or<std::string>(args, "kind", "info");
  const auto buttons = arg_or<std::string>(args, "buttons", "ok");
  // The page passes its own translated labels for the two buttons of a question.
  const auto ok_label = arg_or<std::string>(args, "okLabel", "");
  const auto cancel_label = arg_or<std::string>(args, "cancelLabel", "");
  // Custom labels are used only when both are given; with one missing GTK's own pair is shown, so
  // that the two buttons don't end up in different languages.
  const bool labelled = buttons == "ok_cancel" && !ok_label.empty() && !cancel_label.empty();
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  const GtkButtonsType button_set = labelled                ? GTK_BUTTONS_NONE
                                    : buttons == "ok_cancel" ? GTK_BUTTONS_OK_CANCEL
                                    : buttons == "yes_no"    ? GTK_BUTTONS_YES_NO
                                                             : GTK_BUTTONS_OK;
  // The message is passed as an argument of "%s" and not as the format, so a percent sign in it is
  // shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             button_set, "%s", message.c_str());
  if (labelled) {
    // The buttons appear in the order they are added. The response codes are the stock ones, so
    // the handler below needn't know which labels were used.
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  open_messages_.insert(dialog);
  // Also runs when the dialog is destroyed along with its parent window, so the set never keeps a
  // pointer to a dialog that is gone.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                     static_cast<PlatformServices*>(data)->open_messages_.erase(d);
                   }),
                   this);
  // The reply goes with the dialog's handler, answered by the first response
  // only: a dialog destroyed unanswered (with the window, at exit) still
  // releases it, and a second response finds it spent.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        expect_main_thread();
        // Only OK and Yes count as true. Cancel, No and closing the dialog by its frame all give
        // false.
        if (auto answer = std::exchange(*static_cast<ServiceReply*>(data), nullptr))
          answer(ServiceAnswer(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES)));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      new ServiceReply(std::move(reply)),
      +[](gpointer data, GClosure*) {
        expect_main_thread();
        delete static_cast<ServiceReply*>(data);
      },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

void PlatformServices::write_file(std::string_view op, const Arguments& args, ServiceReply& reply) {
  const std::filesystem::path path = required_text(args, "path");
  // System calls end a path at the first NUL, so the path that was checked and the path that was
  // opened could be two different ones.
  if (path.native().find('\0') != std::string::npos) return reply(std::unexpected(fmt::format("{} refused: the path holds a NUL character", op)));
  const bool exists_query = op == "fs.exists";
  // Asking whether a file exists needs read access only, writing needs write access. The check
  // comes before the disk is touched, so the answer for a path that wasn't picked doesn't depend
  // on whether it exists.
  if (exists_query ? !files_->allows_reading(path) : !files_->allows(path)) {
    return reply(std::unexpected(fmt::format("{} refused: {} was not picked in a dialog", op, path.string())));
  }
  if (exists_query) {
    // An error during the query gives false instead of an exception.
    std::error_code ec;
    return reply(ServiceAnswer(Json(std::filesystem::exists(path, ec))));
  }
  std::string bytes;
  // Text is written as it came. Binary data arrives as base64, because JSON strings can't carry
  // arbitrary bytes.
  if (op == "fs.write_text_file") {
    bytes = required_text(args, "contents");
  } else {
    const auto encoded = required_text(args, "base64");
    gsize size = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &size);
    // The decoded size is passed on because the data may hold zero bytes: "AAE=" decodes to the
    // two bytes 0 and 1. The buffer belongs to GLib's allocator, so g_free releases it.
    bytes.assign(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
  }
  // createNew: never replace what is there, also when it appears meanwhile.
  const bool create_new = arg_or<bool>(args, "createNew", false);
  // The lambda owns all it uses: the arguments are gone when the handler returns, and the shared
  // pointer keeps the scope alive even if the services go first.
  answer_from_worker(*runtime_, reply, [path, create_new, files = files_, bytes = std::move(bytes)]() -> ServiceAnswer {
    auto written = command::write_picked_file(*files, path, bytes, create_new);
    if (!written) return std::unexpected(std::move(written.error()));
    return Json(nullptr);
  });
}

void PlatformServices::autostart(std::string_view op, ServiceReply& reply) {
  // Small file operations with an fsync: still kept off the main loop.
  answer_from_worker(*runtime_, reply, [op = std::string(op), autostart = autostart_]() -> ServiceAnswer {
    if (op == "autostart.is_enabled") {
      auto enabled = autostart.is_enabled();
      if (!enabled) return std::unexpected(enabled.error());
      return Json(*enabled);
    }
    // Only three names lead here through the table and the query has been dealt with, so whatever
    // isn't "autostart.enable" is the request to disable.
    auto switched = op == "autostart.enable" ? autostart.enable() : autostart.disable();
    if (!switched) return std::unexpected(switched.error());
    return Json(nullptr);
  });
}

void PlatformServices::notify(const Arguments& args, ServiceReply& reply) {
  const auto title = required_text(args, "title");
  const auto body = arg_or<std::string>(args, "body", "");
  {
    std::lock_guard lock(notify_mutex());
    // libnotify is set up at the first notification and once only; the destructor undoes it if it
    // happened. The name given here is the one the server is told for the program.
    if (!notify_is_initted()) notify_init(info_.name.c_str());
  }
  // Showing talks to the notification server synchronously: keep it off the main loop.
  answer_from_worker(*runtime_, reply, [title, text = body]() -> ServiceAnswer {
    std::lock_guard lock(notify_mutex());
    bool markup = false;
    // Not every server understands markup in the body. The list of its abilities is searched for
    // "body-markup", and the result tells notification_body which kind of text is wanted.
    GList* caps = notify_get_server_caps();
    for (GList* it = caps; it; it = it->next) markup = markup || g_strcmp0(static_cast<const char*>(it->data), "body-markup") == 0;
    g_list_free_full(caps, g_free);
    const auto shown = notification_body(text, markup);
    // An empty body is passed as null, so the notification has a title only.
    NotifyNotification* note = notify_notification_new(title.c_str(), shown.empty() ? nullptr : shown.c_str(), nullptr);
    GError* error = nullptr;
    ServiceAnswer answer = Json(nullptr);
    if (!notify_notification_show(note, &error)) {
      // The message is copied into the answer before the GError that owns it is freed.
      answer = std::unexpected(fmt::format("notification failed: {}", error ? error->message : "unknown error"));
      g_clear_error(&error);
    }
    g_object_unref(note);
    return answer;
  });
}

void PlatformServices::open_url(const Arguments& args, const Grant& grant, ServiceReply& reply) {
  const auto url = required_text(args, "url");
  // The address has to match one of the opener's patterns from the grant; with an empty scope
  // every address is refused.
  if (!opener_allows(grant.service_scope, url)) {
    return reply(std::unexpected(fmt::format("opener.open_url refused: {} is not an allowed address", url)));
  }
  GError* error = nullptr;
  GAppLaunchContext* launch = launch_context_for_others();
  // The lambda limits the changed umask to the launch itself: it is put back when `users` goes out
  // of scope, before anything else runs here.
  const gboolean launched = [&] {
    const fs::UserUmask users;  // the browser must not inherit our mask
    return g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
  }();
  g_object_unref(launch);
  // The same text goes to the log and to the page, so a failure the user reports can be found in
  // the log.
  if (!launched) {
    std::string text = fmt::format("failed to open {}: {}", url, error ? error->message : "unknown error");
    g_clear_error(&error);
    log::warn(kTarget, "[shell][opener] open_failed error={}", text);
    return reply(std::unexpected(std::move(text)));
  }
  reply(ServiceAnswer(Json(nullptr)));
}

}  // namespace pmx::shell
