#pragma once
// The tray and the main window's behaviour around it: the two-item tray menu,
// what its items and a click on the icon do, closing that only hides, the one
// routine that brings the main window back, and the labels the interface puts
// on the menu in its own language. The desktop side (the tray icon on the
// session bus, the GTK window) lives in the shell; this is the logic it calls.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pmx::command {
class CommandTable;
}

namespace pmx::app::tray {

inline constexpr std::string_view kTarget = "pelmarotix_lib::tray";
inline constexpr std::string_view kMainWindowId = "main_window";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kMainWindowLabel = "Main window";
inline constexpr std::string_view kQuitLabel = "Quit";
// The product's Chinese name, shown as the icon's tooltip.
inline constexpr std::string_view kTooltip = "沛墨声";
inline constexpr std::string_view kMissingIcon = "missing app icon";

struct MenuEntry {
  std::string id;  // empty for the separator
  std::string label;
  bool separator = false;
  bool enabled = true;
};

// The tray menu as first built: "Main window", a separator, "Quit".
std::vector<MenuEntry> default_menu();

// One item of the live tray menu; the tray implementation applies the label.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual std::string_view id() const = 0;
  virtual std::expected<void, std::string> set_label(std::string label) = 0;
};

// Managed state: the handles of the two menu items, for the label command.
struct TrayMenuState {
  std::shared_ptr<MenuItemHandle> main_window;
  std::shared_ptr<MenuItemHandle> quit;
};

// Applies both labels as given (an empty text included); stops at the first
// failure, so a failed main-window label leaves the quit label unchanged.
std::expected<void, SystemError> set_tray_menu_labels(std::string main_window_label, std::string quit_label,
                                                      const TrayMenuState& state);

// "set_tray_menu_labels" {mainWindow, quit}.
void register_tray_commands(command::CommandTable& table);

// ---- the main window ------------------------------------------------------

// Operations on the window labelled "main"; each reports its own failure.
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> focus() = 0;
  virtual std::expected<void, std::string> hide() = 0;
};

// Shows, un-minimises and focuses the window; every failed step is logged and
// the next one is still tried. `window` is null when there is no main window.
void show_main_window(MainWindowControl* window);

enum class WindowEvent { CloseRequested, Other };

// True when the window shell's default handling is to be prevented: a close
// request only hides the window, even when hiding fails.
bool on_window_event(WindowEvent event, MainWindowControl& window);

// ---- tray icon and menu events -------------------------------------------

enum class MenuAction { None, ShowMainWindow, Quit };
MenuAction menu_action(std::string_view item_id);

enum class MouseButton { Left, Middle, Right };
enum class ButtonState { Down, Up };
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave, Scroll } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// Only a left click, once the button is released, brings the window back.
bool shows_main_window(const IconEvent& event);

}  // namespace pmx::app::tray
