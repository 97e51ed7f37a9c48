#pragma once
// The tray icon as a StatusNotifierItem of our own on the session bus, with
// its menu in dbusmenu form. A left click reaches us as Activate (the item is
// not a menu-only item), and the tooltip is ours to set. The item registers
// with the desktop's StatusNotifierWatcher whenever one is on the bus; without
// one the program simply runs without a visible icon.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace pmx::shell {

class DbusMenu;

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// ARGB32 in network byte order, as StatusNotifierItem pixmaps are sent.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::string argb;
};

// No value when the PNG does not decode.
std::optional<IconPixels> icon_pixels_from_png(std::string_view png);

struct TrayIconSpec {
  std::string id;       // the application's name
  std::string title;
  std::string tooltip;
  IconPixels icon;
  std::vector<app::tray::MenuEntry> menu;
};

struct TrayCallbacks {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const app::tray::IconEvent&)> on_icon;
};

class TrayIcon {
 public:
  // `bus` may be null (no session bus): the menu still works for the label
  // command, and the absence is logged.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(GDBusConnection* bus, TrayIconSpec spec,
                                                                      TrayCallbacks callbacks);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  app::tray::TrayMenuState menu_state() const;
  const std::string& bus_name() const { return bus_name_; }

  struct Callbacks;

 private:
  TrayIcon(TrayIconSpec spec, TrayCallbacks callbacks);
  void register_with_watcher();

  TrayIconSpec spec_;
  TrayCallbacks callbacks_;
  std::shared_ptr<DbusMenu> menu_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::string bus_name_;
  unsigned registration_ = 0;
  unsigned own_id_ = 0;
  unsigned watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
};

}  // namespace pmx::shell
