/*
 * Checks the tray menu and main-window logic without a desktop. Fake menu items and a fake window
 * implement the same interfaces as the real ones, and the tests read their labels or recorded
 * steps afterwards. Label changes go through the command dispatcher, which works on the menu state
 * held in the harness's registry, so the command and the state are both registered before the
 * first dispatch. Window functions are called directly, with a log capture created beforehand to
 * catch their warnings.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"

namespace pmx::app::tray {
namespace {

using test::LogCapture;

// Keeps id and label in memory. A refused set_label returns before the assignment, so the old
// label survives and a test can tell a refused change from an applied one.
class FakeItem final : public MenuItemHandle {
 public:
  FakeItem(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
  std::string_view id() const override { return id_; }
  std::expected<void, std::string> set_label(std::string label) override {
    if (fail) return std::unexpected("menu item is gone");
    label_ = std::move(label);
    return {};
  }
  const std::string& label() const { return label_; }
  // Read at each set_label call, so a test can flip it between two dispatches on the same item.
  bool fail = false;

 private:
  std::string id_;
  std::string label_;
};

struct FakeMenu {
  std::shared_ptr<FakeItem> main_window = std::make_shared<FakeItem>("main_window", "Main window");
  std::shared_ptr<FakeItem> quit = std::make_shared<FakeItem>("quit", "Quit");
  // Copies the shared pointers, not the items: what the command changes through the state is what
  // the test reads back through main_window and quit.
  TrayMenuState state() const { return {main_window, quit}; }
};

// Records the steps; each can be told to fail.
class FakeWindow final : public MainWindowControl {
 public:
  std::expected<void, std::string> show() override { return step("show"); }
  std::expected<void, std::string> unminimize() override { return step("unminimize"); }
  std::expected<void, std::string> focus() override { return step("focus"); }
  std::expected<void, std::string> hide() override { return step("hide"); }

  std::vector<std::string> steps;
  std::vector<std::string> failing;

 private:
  std::expected<void, std::string> step(const std::string& name) {
    // Recorded before the failure check, so steps lists attempted calls, refused ones included.
    steps.push_back(name);
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) return std::unexpected(name + " refused");
    return {};
  }
};

TEST(TrayMenu, DefaultMenuIsMainWindowSeparatorQuit) {
  const auto menu = default_menu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].id, "main_window");
  EXPECT_EQ(menu[0].label, "Main window");
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].id, "quit");
  EXPECT_EQ(menu[2].label, "Quit");
  // The separator is part of this loop: it has to report itself as enabled too.
  for (const auto& entry : menu) EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(kTooltip, "沛墨声");
}

TEST(TrayMenu, ItemsAndClicksMapToTheirActions) {
  EXPECT_EQ(menu_action("main_window"), MenuAction::ShowMainWindow);
  EXPECT_EQ(menu_action("quit"), MenuAction::Quit);
  // Ids are matched exactly, case included: "Quit" is the item's label, while its id is "quit".
  EXPECT_EQ(menu_action("Quit"), MenuAction::None);
  EXPECT_EQ(menu_action(""), MenuAction::None);

  using K = IconEvent::Kind;
  // Of the click events only the release of the left button counts. If the press counted as well,
  // one click would trigger the action twice.
  EXPECT_TRUE(shows_main_window({K::Click, MouseButton::Left, ButtonState::Up}));
  EXPECT_FALSE(shows_main_window({K::Click, MouseButton::Left, ButtonState::Down}));
  EXPECT_FALSE(shows_main_window({K::Click, MouseButton::Right, ButtonState::Up}));
  EXPECT_FALSE(shows_main_window({K::Click, MouseButton::Middle, ButtonState::Up}));
  for (K kind : {K::DoubleClick, K::Enter, K::Move, K::Leave, K::Scroll}) {
    EXPECT_FALSE(shows_main_window({kind, MouseButton::Left, ButtonState::Up}));
  }
}

TEST(TrayLabels, CommandRelabelsBothItemsAndAnswersNull) {
  test::DispatchHarness h;
  register_tray_commands(h.table());
  FakeMenu menu;
  h.registry().manage(std::make_shared<TrayMenuState>(menu.state()));

  auto answer = h.dispatch("set_tray_menu_labels", {{"mainWindow", "主窗口"}, {"quit", "退出"}});
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(menu.main_window->label(), "主窗口");
  EXPECT_EQ(menu.quit->label(), "退出");
  // Relabelling must leave the ids alone, since menu_action picks the action by id and not by the
  // translated text.
  EXPECT_EQ(menu.main_window->id(), "main_window");
  EXPECT_EQ(menu.quit->id(), "quit");

  // Applied unchanged, the empty text included.
  answer = h.dispatch("set_tray_menu_labels", {{"mainWindow", ""}, {"quit", " Quit_now "}});
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(menu.main_window->label(), "");
  EXPECT_EQ(menu.quit->label(), " Quit_now ");
}

TEST(TrayLabels, FailuresAndBadArguments) {
  test::DispatchHarness h;
  register_tray_commands(h.table());
  FakeMenu menu;
  h.registry().manage(std::make_shared<TrayMenuState>(menu.state()));
  LogCapture logs;

  // The main-window label fails: stop at once, the quit item keeps its label.
  menu.main_window->fail = true;
  auto answer = h.dispatch("set_tray_menu_labels", {{"mainWindow", "主窗口"}, {"quit", "退出"}});
  EXPECT_FALSE(answer.resolved);
  // The caller gets a code; the item's own reason is looked for in the log.
  EXPECT_EQ(answer.value()["code"], "400900");
  EXPECT_EQ(menu.quit->label(), "Quit");
  EXPECT_TRUE(logs.contains("menu item is gone"));

  // The quit label fails after the first one was applied.
  menu.main_window->fail = false;
  menu.quit->fail = true;
  answer = h.dispatch("set_tray_menu_labels", {{"mainWindow", "主窗口"}, {"quit", "退出"}});
  EXPECT_EQ(answer.value()["code"], "400900");
  // The first dispatch was refused on this item, so the new label can only come from the second:
  // it is applied first and not rolled back when the quit item fails.
  EXPECT_EQ(menu.main_window->label(), "主窗口");

  // Call failures are plain texts.
  answer = h.dispatch("set_tray_menu_labels", {{"mainWindow", "主窗口"}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_NE(answer.failure_text().find("missing required key quit"), std::string::npos) << answer.text;
  answer = h.dispatch("set_tray_menu_labels", {{"mainWindow", 1}, {"quit", "q"}});
  EXPECT_NE(answer.failure_text().find("invalid type: integer `1`, expected a string"), std::string::npos)
      << answer.text;
}

TEST(MainWindow, ShowRunsEveryStepAndLogsEachFailure) {
  struct Case {
    std::vector<std::string> failing;
    std::vector<std::string> expected_logs;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"show"}, {"[app][window] show_failed error=show refused"}},
      {{"unminimize"}, {"[app][window] unminimize_failed error=unminimize refused"}},
      {{"show", "focus"},
       {"[app][window] show_failed error=show refused", "[app][window] focus_failed error=focus refused"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case allows an exact comparison, so a surplus record fails the test
    // just as a lacking one does.
    LogCapture logs;
    FakeWindow window;
    window.failing = c.failing;
    show_main_window(&window);
    // The same three steps in every case: a refused show does not keep unminimize and focus from
    // being tried.
    EXPECT_EQ(window.steps, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_EQ(logs.messages(), c.expected_logs);
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "pelmarotix_lib::tray");
    }
  }
}

TEST(MainWindow, MissingWindowIsLoggedAndNothingElse) {
  LogCapture logs;
  show_main_window(nullptr);
  // ASSERT rather than EXPECT, because the lines below index the first record.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "[app][window] main_window_missing");
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
}

TEST(MainWindow, CloseRequestHidesAndStaysPreventedWhenHidingFails) {
  LogCapture logs;
  FakeWindow window;
  // True tells the caller to prevent the close; the window is hidden in its place.
  EXPECT_TRUE(on_window_event(WindowEvent::CloseRequested, window));
  EXPECT_EQ(window.steps, std::vector<std::string>{"hide"});
  EXPECT_TRUE(logs.messages().empty());

  window.failing = {"hide"};
  EXPECT_TRUE(on_window_event(WindowEvent::CloseRequested, window));
  // The capture was still empty after the first close, so this exact list proves one warning for
  // the refused hide. The result stays true, so a failed hide does not let the window close.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[app][window] hide_failed error=hide refused"});

  FakeWindow other;
  EXPECT_FALSE(on_window_event(WindowEvent::Other, other));
  EXPECT_TRUE(other.steps.empty());
}

}  // namespace
}  // namespace pmx::app::tray
