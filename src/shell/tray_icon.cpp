#include "shell/tray_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "shell/main_loop.hpp"
#include "shell/png.hpp"
#include "shell/tray_menu.hpp"

namespace pmx::shell {
namespace {

using app::tray::kTarget;

constexpr const char* kInterface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* pixmaps(const IconPixels& icon) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<IconPixels> icon_pixels_from_png(std::string_view png) {
  GdkPixbuf* pixbuf = pixbuf_from_png(png);
  if (!pixbuf) return std::nullopt;
  std::optional<IconPixels> out;
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB) {
    IconPixels icon{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), {}};
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    icon.argb.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
    for (int y = 0; y < icon.height; ++y) {
      for (int x = 0; x < icon.width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        icon.argb += static_cast<char>(alpha ? p[3] : 0xff);
        icon.argb += static_cast<char>(p[0]);
        icon.argb += static_cast<char>(p[1]);
        icon.argb += static_cast<char>(p[2]);
      }
    }
    out = std::move(icon);
  }
  g_object_unref(pixbuf);
  return out;
}

struct TrayIcon::Callbacks {
  static void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    using app::tray::ButtonState;
    using app::tray::IconEvent;
    using app::tray::MouseButton;
    const std::string_view name(method);
    std::optional<IconEvent> event;
    // The host calls Activate for a primary (left) click, SecondaryActivate for
    // a middle click and ContextMenu for a right click, each once released.
    if (name == "Activate") event = IconEvent{IconEvent::Kind::Click, MouseButton::Left, ButtonState::Up};
    else if (name == "SecondaryActivate") event = IconEvent{IconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up};
    else if (name == "ContextMenu") event = IconEvent{IconEvent::Kind::Click, MouseButton::Right, ButtonState::Up};
    else if (name == "Scroll") event = IconEvent{IconEvent::Kind::Scroll, MouseButton::Left, ButtonState::Up};
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (event && self->callbacks_.on_icon) self->callbacks_.on_icon(*event);
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (name == "Title") return g_variant_new_string(self->spec_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(self->spec_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->spec_.tooltip.c_str(), "");
    }
    // A left click is a click, not "open the menu".
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
  }

  static void name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  static void name_lost(GDBusConnection*, const char* name, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->name_owned_ = false;
    log::warn(kTarget, "[app][tray] bus_name_unavailable name={}", name);
  }

  static void watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->watcher_present_ = false;
    // Not fatal: the icon appears as soon as a tray host starts.
    log::warn(kTarget, "[app][tray] host_unavailable watcher={}", kWatcherName);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      log::info(kTarget, "[app][tray] registered watcher={}", kWatcherName);
      return;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    log::warn(kTarget, "[app][tray] register_failed error={}", take_message(error));
  }
};

TrayIcon::TrayIcon(TrayIconSpec spec, TrayCallbacks callbacks)
    : spec_(std::move(spec)), callbacks_(std::move(callbacks)) {}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(GDBusConnection* bus, TrayIconSpec spec,
                                                                       TrayCallbacks callbacks) {
  std::unique_ptr<TrayIcon> icon(new TrayIcon(std::move(spec), std::move(callbacks)));
  TrayIcon* self = icon.get();
  icon->menu_ = std::make_shared<DbusMenu>(icon->spec_.menu, [self](std::string_view id) {
    if (self->callbacks_.on_menu) self->callbacks_.on_menu(id);
  });
  if (!bus) {
    log::warn(kTarget, "[app][tray] host_unavailable error=no session bus");
    return icon;
  }

  if (auto published = icon->menu_->publish(bus); !published) return std::unexpected(published.error());
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) return std::unexpected(take_message(error));
  static const GDBusInterfaceVTable vtable{&Callbacks::method_call, &Callbacks::get_property, nullptr, {}};
  icon->registration_ = g_dbus_connection_register_object(
      bus, kTrayItemPath, g_dbus_node_info_lookup_interface(node, kInterface), &vtable, self, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!icon->registration_) return std::unexpected(take_message(error));
  icon->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  icon->cancellable_ = g_cancellable_new();

  icon->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", getpid());
  icon->own_id_ = g_bus_own_name_on_connection(bus, icon->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               &Callbacks::name_acquired, &Callbacks::name_lost, self, nullptr);
  icon->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &Callbacks::watcher_appeared, &Callbacks::watcher_vanished, self,
                                                   nullptr);
  return icon;
}

TrayIcon::~TrayIcon() {
  expect_main_thread();
  menu_->withdraw();
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (own_id_) g_bus_unown_name(own_id_);
  if (cancellable_) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }
}

app::tray::TrayMenuState TrayIcon::menu_state() const {
  return {menu_->item(app::tray::kMainWindowId), menu_->item(app::tray::kQuitId)};
}

void TrayIcon::register_with_watcher() {
  if (!name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_,
                         &Callbacks::registered, nullptr);
}

}  // namespace pmx::shell
