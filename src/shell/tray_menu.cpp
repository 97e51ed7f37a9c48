#include "shell/tray_menu.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "common/log.hpp"

namespace pmx::shell {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// A single "_" marks a mnemonic in dbusmenu labels; ours are plain text.
std::string escape_mnemonics(std::string_view label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::vector<std::string> string_list(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  const char* name = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
  return out;
}

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

void invalid_item(GDBusMethodInvocation* invocation, int number) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                        number);
}

class DbusMenuItem final : public app::tray::MenuItemHandle {
 public:
  DbusMenuItem(std::shared_ptr<DbusMenu> menu, std::string id) : menu_(std::move(menu)), id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::expected<void, std::string> set_label(std::string label) override {
    return menu_->set_label(id_, std::move(label));
  }

 private:
  std::shared_ptr<DbusMenu> menu_;
  std::string id_;
};

}  // namespace

struct DbusMenu::Vtable {
  using Method = void (*)(DbusMenu& self, GVariant* parameters, GDBusMethodInvocation* invocation);

  static void get_layout(DbusMenu& self, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    GVariant* names_v = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names_v);
    const auto names = string_list(names_v);
    g_variant_unref(names_v);
    std::lock_guard lock(self.mutex_);
    if (!self.known(parent)) return invalid_item(invocation, parent);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", self.revision_, self.layout(parent, depth, names)));
  }

  static void get_group_properties(DbusMenu& self, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* ids_v = nullptr;
    GVariant* names_v = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids_v, &names_v);
    const auto names = string_list(names_v);
    std::vector<gint32> ids;
    GVariantIter iter;
    gint32 id = 0;
    g_variant_iter_init(&iter, ids_v);
    while (g_variant_iter_next(&iter, "i", &id)) ids.push_back(id);
    g_variant_unref(ids_v);
    g_variant_unref(names_v);
    std::lock_guard lock(self.mutex_);
    if (ids.empty())
      for (int n = 0; n <= static_cast<int>(self.entries_.size()); ++n) ids.push_back(n);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (gint32 n : ids) {
      if (self.known(n)) g_variant_builder_add(&out, "(i@a{sv})", n, self.properties(n, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  }

  static void get_property_of_item(DbusMenu& self, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 number = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &number, &property);
    std::lock_guard lock(self.mutex_);
    if (!self.known(number)) return invalid_item(invocation, number);
    GVariant* props = g_variant_ref_sink(self.properties(number, {property}));
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                            property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  }

  static void on_event(DbusMenu& self, GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 number = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &number, &event, nullptr, nullptr);
    const std::string event_id(event);
    {
      std::lock_guard lock(self.mutex_);
      if (!self.known(number)) return invalid_item(invocation, number);
    }
    // Answer first: what the click does may end the loop.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (event_id == "clicked") self.clicked(number);
  }

  static void event_group(DbusMenu& self, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* iter = nullptr;
    g_variant_get(parameters, "(a(isvu))", &iter);
    std::vector<int> clicked;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 number = 0;
    const char* event = nullptr;
    GVariant* payload = nullptr;
    guint32 timestamp = 0;
    {
      std::lock_guard lock(self.mutex_);
      while (g_variant_iter_next(iter, "(i&svu)", &number, &event, &payload, &timestamp)) {
        if (!self.known(number)) g_variant_builder_add(&errors, "i", number);
        else if (std::string_view(event) == "clicked") clicked.push_back(number);
        g_variant_unref(payload);
      }
    }
    g_variant_iter_free(iter);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (int n : clicked) self.clicked(n);
  }

  static void about_to_show(DbusMenu&, GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }

  static void about_to_show_group(DbusMenu&, GVariant*, GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  }

  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"GetLayout", get_layout},
      {"GetGroupProperties", get_group_properties},
      {"GetProperty", get_property_of_item},
      {"Event", on_event},
      {"EventGroup", event_group},
      {"AboutToShow", about_to_show},
      {"AboutToShowGroup", about_to_show_group},
  };

  static void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<DbusMenu*>(data);
    for (const auto& [name, handler] : kMethods)
      if (name == method) return handler(self, parameters, invocation);
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s",
                                          method);
  }

  static GVariant* get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                GError** error, gpointer) {
    const std::string_view name(property);
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return nullptr;
  }
};

DbusMenu::DbusMenu(std::vector<app::tray::MenuEntry> entries, OnClicked on_clicked)
    : entries_(std::move(entries)), on_clicked_(std::move(on_clicked)) {}

DbusMenu::~DbusMenu() { withdraw(); }

void DbusMenu::withdraw() {
  std::lock_guard lock(mutex_);
  on_clicked_ = nullptr;
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
    bus_ = nullptr;
    registration_ = 0;
  }
}

std::expected<void, std::string> DbusMenu::publish(GDBusConnection* bus) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  static const GDBusInterfaceVTable vtable{&Vtable::method_call, &Vtable::get_property, nullptr, {}};
  // The vtable's user data is this object; it unregisters before it goes.
  registration_ = g_dbus_connection_register_object(bus, kTrayMenuPath, g_dbus_node_info_lookup_interface(node, kInterface),
                                                    &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!registration_) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  return {};
}

std::shared_ptr<app::tray::MenuItemHandle> DbusMenu::item(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (!entry.separator && entry.id == id) return std::make_shared<DbusMenuItem>(shared_from_this(), entry.id);
  }
  return nullptr;
}

std::expected<void, std::string> DbusMenu::set_label(std::string_view id, std::string label) {
  GVariant* update = nullptr;
  GDBusConnection* bus = nullptr;
  {
    std::lock_guard lock(mutex_);
    int number = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].separator && entries_[i].id == id) number = static_cast<int>(i) + 1;
    }
    if (number == 0) return std::unexpected(fmt::format("no tray menu item `{}`", id));
    entries_[number - 1].label = std::move(label);
    if (!bus_) return {};
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add(&items, "(i@a{sv})", number, properties(number, {"label"}));
    update = g_variant_new("(a(ia{sv})@a(ias))", &items, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0));
    bus = G_DBUS_CONNECTION(g_object_ref(bus_));
  }
  GError* error = nullptr;
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, kTrayMenuPath, kInterface, "ItemsPropertiesUpdated",
                                                  update, &error);
  g_object_unref(bus);
  if (!sent) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

GVariant* DbusMenu::properties(int number, const std::vector<std::string>& names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* key, GVariant* value) {
    if (wanted(names, key)) g_variant_builder_add(&props, "{sv}", key, value);
    else g_variant_unref(g_variant_ref_sink(value));
  };
  if (number == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const auto& entry = entries_[number - 1]; entry.separator) {
    add("type", g_variant_new_string("separator"));
    add("visible", g_variant_new_boolean(TRUE));
  } else {
    add("label", g_variant_new_string(escape_mnemonics(entry.label).c_str()));
    add("enabled", g_variant_new_boolean(entry.enabled));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

GVariant* DbusMenu::layout(int number, int depth, const std::vector<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (number == 0 && depth != 0) {
    for (int n = 1; n <= static_cast<int>(entries_.size()); ++n) {
      g_variant_builder_add(&children, "v", layout(n, depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", number, properties(number, names), &children);
}

void DbusMenu::clicked(int number) {
  std::string id;
  OnClicked handler;
  {
    std::lock_guard lock(mutex_);
    if (number < 1 || number > static_cast<int>(entries_.size())) return;
    id = entries_[number - 1].id;
    handler = on_clicked_;
  }
  if (!id.empty() && handler) handler(id);
}

}  // namespace pmx::shell
