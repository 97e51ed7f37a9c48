// The tray item and its menu on a private message bus, read by a second
// connection the way a tray host reads them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_menu.hpp"
#include "support/log_capture.hpp"

namespace pmx::shell {
namespace {

using app::tray::IconEvent;

// One bus daemon serves the whole suite, while each test gets two fresh connections: server
// exports the tray objects and client plays the host. Both are served by the default main context
// of the test's own thread, so nothing arrives on either side unless that context is iterated.
class PrivateBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  void SetUp() override {
    server = connect();
    client = connect();
    ASSERT_TRUE(server && client);
  }
  void TearDown() override {
    g_object_unref(client);
    g_object_unref(server);
  }

  static GDBusConnection* connect() {
    // Private connections are needed because g_bus_get would hand both sides the same shared
    // object. The message-bus flag makes GDBus say Hello and obtain the unique name that call()
    // later uses as its destination. Errors are dropped here; a null result is caught by SetUp.
    return g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // Runs the main context until `done` holds (or about five seconds pass).
  static void spin_until(const std::function<bool()>& done) {
    // The iterations don't block, so the deadline is rechecked even when no event arrives. Running
    // out of time is not reported, so a caller has to check its condition again afterwards.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  }

  // A call from the host's side; the reply, or the error text.
  struct Reply {
    // Owned by the Reply and released in its destructor. Pass a Reply by reference, since a copy
    // would release the same value twice. After a finished call either value or error is filled,
    // not both.
    GVariant* value = nullptr;
    std::string error;
    ~Reply() {
      if (value) g_variant_unref(value);
    }
  };
  // Sends the call asynchronously and spins until the reply is in. A synchronous call would block
  // the thread whose main context also has to run the server's handlers. The destination is the
  // server's unique name, so no well-known name has to be owned. A floating args value is consumed
  // by the call.
  void call(Reply& reply, const char* path, const char* interface, const char* method, GVariant* args) {
    bool finished = false;
    struct Pending {
      Reply* reply;
      bool* finished;
    } pending{&reply, &finished};
    g_dbus_connection_call(
        client, g_dbus_connection_get_unique_name(server), path, interface, method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          p->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) {
            p->reply->error = error->message;
            g_error_free(error);
          }
          *p->finished = true;
        },
        &pending);
    spin_until([&] { return finished; });
  }
  std::string print(GVariant* value) {
    // FALSE leaves out type annotations at the top level, but GLib still annotates what sits
    // inside a variant. That is why an item without children prints as [] when it is the root of
    // the reply and as @av [] when it is nested in <...>.
    gchar* text = g_variant_print(value, FALSE);
    std::string out = text;
    g_free(text);
    return out;
  }

  static GTestDBus* bus_;
  GDBusConnection* server = nullptr;
  GDBusConnection* client = nullptr;
};

GTestDBus* PrivateBus::bus_ = nullptr;

TEST_F(PrivateBus, MenuLayoutPropertiesAndEvents) {
  // Declared before the menu because the click handler holds a reference to it.
  std::vector<std::string> clicked;
  auto menu = std::make_shared<DbusMenu>(app::tray::default_menu(),
                                         [&](std::string_view id) { clicked.emplace_back(id); });
  ASSERT_TRUE(menu->publish(server).has_value());
  const char* iface = "com.canonical.dbusmenu";

  Reply layout;
  // Parent 0 is the root, depth -1 asks for all levels and the empty name list for all properties.
  // The root's children are numbered 1, 2 and 3 in menu order, and the rest of the test relies on
  // these numbers. The leading 1 in the reply is the layout revision.
  call(layout, kTrayMenuPath, iface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout.value) << layout.error;
  EXPECT_EQ(print(layout.value),
            "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Main window'>, 'enabled': <true>, "
            "'visible': <true>}, @av [])>, <(2, {'type': <'separator'>, 'visible': <true>}, @av [])>, <(3, "
            "{'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");

  // Only the asked-for properties; one item without children.
  const char* names[] = {"label", nullptr};
  Reply one;
  // Depth 0 stops at item 3 itself, and ^as takes the null-terminated array as it is.
  call(one, kTrayMenuPath, iface, "GetLayout", g_variant_new("(ii^as)", 3, 0, names));
  ASSERT_TRUE(one.value) << one.error;
  EXPECT_EQ(print(one.value), "(1, (3, {'label': <'Quit'>}, []))");
  Reply missing;
  call(missing, kTrayMenuPath, iface, "GetLayout", g_variant_new("(ii@as)", 9, -1, g_variant_new_strv(nullptr, 0)));
  EXPECT_FALSE(missing.value);
  // GDBus puts the remote error's name in front of the message, so the text is searched rather
  // than compared.
  EXPECT_NE(missing.error.find("no menu item 9"), std::string::npos);

  // Relabelling tells the host and keeps the numbering; "_" is not a mnemonic.
  std::vector<std::string> updates;
  // A null sender matches any connection. The callback is run by the main context, so updates
  // stays empty until spin_until iterates it.
  const guint subscription = g_dbus_connection_signal_subscribe(
      client, nullptr, iface, "ItemsPropertiesUpdated", kTrayMenuPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer data) {
        gchar* text = g_variant_print(params, FALSE);
        static_cast<std::vector<std::string>*>(data)->emplace_back(text);
        g_free(text);
      },
      &updates, nullptr);
  auto item = menu->item("main_window");
  ASSERT_TRUE(item);
  EXPECT_EQ(menu->item("missing"), nullptr);
  ASSERT_TRUE(item->set_label("Show_window").has_value());
  spin_until([&] { return !updates.empty(); });
  // One relabelling must give one signal, naming only item 1 and its label; the second array, for
  // removed properties, stays empty.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], "([(1, {'label': <'Show__window'>})], [])");
  // Must come before updates goes out of scope, as the subscription holds a raw pointer to it.
  g_dbus_connection_signal_unsubscribe(client, subscription);
  Reply label;
  // Reads the label back, so the new text is known to be stored and not merely announced in the
  // signal.
  call(label, kTrayMenuPath, iface, "GetProperty", g_variant_new("(is)", 1, "label"));
  ASSERT_TRUE(label.value) << label.error;
  EXPECT_EQ(print(label.value), "(<'Show__window'>,)");

  // Clicks reach the handler by item id; the separator and other events do nothing.
  for (int number : {3, 2, 1}) {
    // The separator, number 2, is sent between the two real items. Its call must still succeed,
    // yet clicked gains only "quit" and then "main_window".
    Reply done;
    call(done, kTrayMenuPath, iface, "Event", g_variant_new("(isvu)", number, "clicked", g_variant_new_string(""), 0u));
    EXPECT_TRUE(done.value) << done.error;
  }
  // The reply is not examined; what counts is that the comparison of clicked below finds no extra
  // entry.
  Reply hovered;
  call(hovered, kTrayMenuPath, iface, "Event", g_variant_new("(isvu)", 1, "hovered", g_variant_new_string(""), 0u));
  Reply group;
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // Number 7 does not exist and comes first, which shows that an unknown number does not stop the
  // rest of the group. The reply lists 7 as not found, while item 3 adds the final "quit".
  g_variant_builder_add(&events, "(isvu)", 7, "clicked", g_variant_new_string(""), 0u);
  g_variant_builder_add(&events, "(isvu)", 3, "clicked", g_variant_new_string(""), 0u);
  // Passing the builder to g_variant_new ends and clears it, so it needs no cleanup of its own.
  call(group, kTrayMenuPath, iface, "EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_TRUE(group.value) << group.error;
  EXPECT_EQ(print(group.value), "([7],)");
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit", "main_window", "quit"}));

  // Once withdrawn, clicks reach nobody, and labels still apply.
  menu->withdraw();
  EXPECT_TRUE(item->set_label("later").has_value());
}

// The private bus has no StatusNotifierWatcher, so registration cannot succeed. Creating the icon
// must work all the same, with the absence logged and the item still answering calls made straight
// to it.
TEST_F(PrivateBus, ItemPropertiesAndClicksWithoutATrayHost) {
  test::LogCapture logs;
  std::vector<IconEvent> clicks;
  const auto context = generate_context();
  auto pixels = icon_pixels_from_png(context.icon_png);
  ASSERT_TRUE(pixels);
  TrayIconSpec spec{"pelmarotix", "沛墨声", "沛墨声", *pixels, app::tray::default_menu()};
  auto icon = TrayIcon::create(server, spec, {nullptr, [&](const IconEvent& e) { clicks.push_back(e); }});
  ASSERT_TRUE(icon.has_value()) << icon.error();
  // The watcher's absence is only waited for here; the next line checks the full text, and also
  // fails if the wait ran out.
  spin_until([&] { return logs.contains("host_unavailable"); });
  EXPECT_TRUE(logs.contains("[app][tray] host_unavailable watcher=org.kde.StatusNotifierWatcher"));

  // Returns the error text on failure, so that the comparison at the call shows why the property
  // could not be read.
  auto property = [&](const char* name) {
    Reply reply;
    call(reply, kTrayItemPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_TRUE(reply.value) << reply.error;
    return reply.value ? print(reply.value) : reply.error;
  };
  // The four fields are icon name, icon pixels, title and text; only the title is set.
  EXPECT_EQ(property("ToolTip"), "(<('', @a(iiay) [], '沛墨声', '')>,)");
  // False tells a host to send Activate on a primary click instead of opening the menu itself.
  EXPECT_EQ(property("ItemIsMenu"), "(<false>,)");
  EXPECT_EQ(property("Menu"), "(<objectpath '/MenuBar'>,)");
  EXPECT_EQ(property("Status"), "(<'Active'>,)");

  // The order fixes the indexes checked below: clicks[0] is Activate, the only one of the three
  // that shows the main window.
  for (const char* method : {"Activate", "ContextMenu", "SecondaryActivate"}) {
    Reply done;
    call(done, kTrayItemPath, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 20));
    EXPECT_TRUE(done.value) << done.error;
  }
  // Fatal on a mismatch, because the following lines index into clicks.
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_TRUE(app::tray::shows_main_window(clicks[0]));
  EXPECT_FALSE(app::tray::shows_main_window(clicks[1]));
  EXPECT_FALSE(app::tray::shows_main_window(clicks[2]));

  // The label command's handles work on the live menu.
  auto state = (*icon)->menu_state();
  ASSERT_TRUE(state.main_window && state.quit);
  EXPECT_EQ(state.quit->id(), "quit");
  EXPECT_TRUE(app::tray::set_tray_menu_labels("主窗口", "退出", state).has_value());
}

TEST(TrayIconPixels, DecodesTheAppIconAndRefusesGarbage) {
  const auto context = generate_context();
  const auto pixels = icon_pixels_from_png(context.icon_png);
  ASSERT_TRUE(pixels);
  EXPECT_GT(pixels->width, 0);
  // Four bytes per pixel with no row padding, so a 32 by 32 icon would need 4096 bytes. Casting
  // the width first makes the whole product std::size_t.
  EXPECT_EQ(pixels->argb.size(), static_cast<std::size_t>(pixels->width) * pixels->height * 4);
  EXPECT_FALSE(icon_pixels_from_png(""));
  EXPECT_FALSE(icon_pixels_from_png("not a png at all"));
}

TEST(TrayIconWithoutBus, KeepsItsMenuAndSaysSo) {
  test::LogCapture logs;
  // A single opaque white pixel: 1 x 1 x 4 gives the four 0xff bytes.
  TrayIconSpec spec{"pelmarotix", "沛墨声", "沛墨声", {1, 1, std::string(4, '\xff')}, app::tray::default_menu()};
  auto icon = TrayIcon::create(nullptr, spec, {});
  ASSERT_TRUE(icon.has_value());
  // No main context is run in this test, so the line has to be logged before create() returns. A
  // null connection counts as a missing host, not as a failure.
  EXPECT_TRUE(logs.contains("[app][tray] host_unavailable error=no session bus"));
  EXPECT_TRUE(app::tray::set_tray_menu_labels("a", "b", (*icon)->menu_state()).has_value());
}

}  // namespace
}  // namespace pmx::shell
