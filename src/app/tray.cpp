/*
 * Decides what the tray menu, the tray icon and a close request do to the main window, and
 * relabels the menu on command. The decisions are plain functions of their arguments that return
 * an action or a flag for the caller to carry out; window steps that fail are logged, while a
 * failed label goes back to the caller.
 */
#include "app/tray.hpp"

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "common/log.hpp"

namespace pmx::app::tray {

std::vector<MenuEntry> default_menu() {
  return {
      {std::string(kMainWindowId), std::string(kMainWindowLabel), false, true},
      {"", "", true, true},
      {std::string(kQuitId), std::string(kQuitLabel), false, true},
  };
}

// Both handles in the state must be set, as they are used without a null check. If the second
// label fails, the first keeps its new text.
std::expected<void, SystemError> set_tray_menu_labels(std::string main_window_label, std::string quit_label,
                                                      const TrayMenuState& state) {
  if (auto done = state.main_window->set_label(std::move(main_window_label)); !done) {
    return std::unexpected(SystemError::internal(done.error()));
  }
  if (auto done = state.quit->set_label(std::move(quit_label)); !done) {
    return std::unexpected(SystemError::internal(done.error()));
  }
  return {};
}

void register_tray_commands(command::CommandTable& table) {
  using command::CommandOutcome;
  using command::Invocation;
  using command::RunMode;

  table.add("set_tray_menu_labels", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    auto main_window = in.arg<std::string>("mainWindow");
    auto quit = in.arg<std::string>("quit");
    auto state = in.service<TrayMenuState>("state");
    if (auto done = set_tray_menu_labels(std::move(main_window), std::move(quit), *state); !done) {
      return std::unexpected(AppError(std::move(done.error())));
    }
    return nullptr;
  });
}

void show_main_window(MainWindowControl* window) {
  if (!window) {
    log::warn(kTarget, "[app][window] main_window_missing");
    return;
  }
  // Showing comes first, so that the later steps act on a visible window.
  if (auto done = window->show(); !done) log::warn(kTarget, "[app][window] show_failed error={}", done.error());
  if (auto done = window->unminimize(); !done) {
    log::warn(kTarget, "[app][window] unminimize_failed error={}", done.error());
  }
  if (auto done = window->focus(); !done) log::warn(kTarget, "[app][window] focus_failed error={}", done.error());
}

bool on_window_event(WindowEvent event, MainWindowControl& window) {
  if (event != WindowEvent::CloseRequested) return false;
  // The program lives on in the tray; the window only goes out of sight.
  if (auto done = window.hide(); !done) log::warn(kTarget, "[app][window] hide_failed error={}", done.error());
  // Also returned after a failed hide: the window then stays open instead of being closed.
  return true;
}

// Matches ids, not labels, so relabelling the menu changes nothing here. The separator's empty id
// gives None.
MenuAction menu_action(std::string_view item_id) {
  if (item_id == kQuitId) return MenuAction::Quit;
  if (item_id == kMainWindowId) return MenuAction::ShowMainWindow;
  return MenuAction::None;
}

// The Down event of a click fails the last test, so pressing and releasing acts once.
bool shows_main_window(const IconEvent& event) {
  return event.kind == IconEvent::Kind::Click && event.button == MouseButton::Left &&
         event.state == ButtonState::Up;
}

}  // namespace pmx::app::tray
