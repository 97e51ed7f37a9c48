#pragma once
// The shell's platform services that the interface reaches through the gate:
// window controls, dialogs, picked-file writes, clipboard, notifications, the
// address opener, locale, process control and logging. Main thread only.
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/runtime.hpp"
#include "settings/autostart.hpp"
#include "shell/permission_gate.hpp"
#include "shell/service_call.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkFileChooserNative GtkFileChooserNative;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace pmx::command {
class Arguments;
}

namespace pmx::shell {

// Scripted dialog answers for automated tests, selected by the environment:
// {"open": [answer, ...], "save": [...], "message": [...]}, taken in order;
// an exhausted queue answers as if cancelled.
class DialogScript {
 public:
  static std::optional<DialogScript> from_json(const Json& script);
  std::optional<Json> next(std::string_view kind);

 private:
  std::map<std::string, std::deque<Json>, std::less<>> answers_;
};

struct ProcessControl {
  std::function<void(int code)> exit;
  std::function<void()> restart;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string package_kind;  // the package the program was shipped in ("deb"); empty in a development build
};

class PlatformServices final : public ServiceCaller {
 public:
  PlatformServices(GtkWindow* window, WebKitWebView* view, std::shared_ptr<Runtime> runtime, AppInfo info,
                   ProcessControl process, std::optional<DialogScript> dialogs, std::shared_ptr<FileScope> files);
  ~PlatformServices() override;

  void call(std::string_view operation, const Json& args, const Grant& grant, ServiceReply reply) override;

  void show_main_window();
  bool window_visible() const;
  // The updater's operations, handed over once the updater exists.
  using UpdaterCall = std::function<void(std::string_view operation, const Json& args, ServiceReply reply)>;
  void set_updater(UpdaterCall call) { updater_ = std::move(call); }
  FileScope& file_scope() { return *files_; }
  // The page that asked for the open dialogs is gone: they close unanswered,
  // since no page is left to do what an answer was for (the file of an
  // export chosen would never be written).
  void close_dialogs();

 private:
  struct Operation;
  struct Operations;  // the table of operations by name

  void open_dialog(const command::Arguments& args, ServiceReply& reply);
  void save_dialog(const command::Arguments& args, ServiceReply& reply);
  void message_dialog(const command::Arguments& args, ServiceReply& reply);
  void write_file(std::string_view operation, const command::Arguments& args, ServiceReply& reply);
  void notify(const command::Arguments& args, ServiceReply& reply);
  void open_url(const command::Arguments& args, const Grant& grant, ServiceReply& reply);
  void autostart(std::string_view operation, ServiceReply& reply);
  void start_dragging();
  struct ChooserRequest;
  void show_chooser(GtkFileChooserNative* chooser, ChooserRequest* request);
  void close_chooser(GtkFileChooserNative* chooser);
  static void chooser_response(GtkNativeDialog* dialog, int response, void* data);

  GtkWindow* window_;
  WebKitWebView* view_;
  std::shared_ptr<Runtime> runtime_;
  AppInfo info_;
  ProcessControl process_;
  std::optional<DialogScript> dialogs_;
  std::shared_ptr<FileScope> files_;
  general_settings::Autostart autostart_;  // the same entry the settings commands switch
  UpdaterCall updater_;
  std::string last_folder_;  // where the last accepted chooser was, for the next one
  std::optional<bool> dark_theme_;  // the window theme we gave GTK, if any (none: the desktop's own)
  std::set<GtkFileChooserNative*> open_choosers_;  // shown, not yet answered; ours to release
  std::set<GtkWidget*> open_messages_;  // message dialogs shown, until destroyed
};

// Where a file chooser opens: the folder of the page's `defaultPath` (the
// folder itself, or the parent of a file or of a name still to be made), else
// the folder last chosen in, else `fallback` (the user's documents); and the
// name a save dialog proposes (`defaultPath`'s last part).
struct ChooserStart {
  std::string folder;
  std::string name;
};
ChooserStart chooser_start(std::string_view default_path, bool save, std::string_view last_folder,
                           std::string_view fallback);

// The user's locale as a BCP-47 tag ("en-US", "zh-Hans-CN" stays "zh-CN"),
// or nullopt for the C/POSIX locale.
std::optional<std::string> bcp47_from_posix(std::string_view posix_locale);

// The session's language as a BCP 47 tag ("os.locale"), if it names one.
std::optional<std::string> system_locale_tag();

}  // namespace pmx::shell
