#pragma once
// The analytics commands: "track_event", "get_analytics_enabled" and
// "set_analytics_enabled".
#include <expected>
#include <functional>

#include "common/error.hpp"

namespace pmx::app {
class CommandTable;
}

namespace pmx::analytics {

// Where the switch is stored (the settings file).
class SwitchStore {
 public:
  virtual ~SwitchStore() = default;
  // `enabled` of the analytics section, from a snapshot.
  virtual bool analytics_enabled() const = 0;
  // Saves the switch; on success runs `committed` while the settings write
  // lock is still held. On failure nothing is run.
  virtual std::expected<void, AppError> save_analytics_enabled(bool enabled,
                                                               const std::function<void()>& committed) = 0;
};

// Saves the switch and, once saved, starts a new generation of the running
// pipeline under the same lock. Answers the value given.
std::expected<bool, AppError> set_analytics_enabled(SwitchStore& store, bool enabled);

void register_analytics_commands(app::CommandTable& table);

}  // namespace pmx::analytics
