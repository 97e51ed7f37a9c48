#pragma once
// The tray menu on the session bus, in the dbusmenu protocol that tray hosts
// read: a flat list of items under the root, numbered from 1 in menu order.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/tray.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace pmx::shell {

inline constexpr const char* kTrayMenuPath = "/MenuBar";

class DbusMenu : public std::enable_shared_from_this<DbusMenu> {
 public:
  using OnClicked = std::function<void(std::string_view item_id)>;

  DbusMenu(std::vector<app::tray::MenuEntry> entries, OnClicked on_clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Serves the menu at kTrayMenuPath on `bus`.
  std::expected<void, std::string> publish(GDBusConnection* bus);

  // Stops serving the menu and forgets the click handler; item handles that
  // outlive the tray still take labels.
  void withdraw();

  // The handle of the item with this id; null when there is none.
  std::shared_ptr<app::tray::MenuItemHandle> item(std::string_view id);

  // Replaces an item's label and tells the host.
  std::expected<void, std::string> set_label(std::string_view id, std::string label);

  struct Vtable;

 private:
  // Properties of item `number` (0 is the root), limited to `names` unless empty.
  GVariant* properties(int number, const std::vector<std::string>& names) const;
  GVariant* layout(int number, int depth, const std::vector<std::string>& names) const;
  bool known(int number) const { return number >= 0 && number <= static_cast<int>(entries_.size()); }
  void clicked(int number);

  mutable std::mutex mutex_;
  std::vector<app::tray::MenuEntry> entries_;
  unsigned revision_ = 1;
  OnClicked on_clicked_;
  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
};

}  // namespace pmx::shell
