#pragma once
// The one reader of a call's arguments, for commands and platform operations
// alike: the members of one JSON object, each read strictly through the
// common reader. Callers word their own failures.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.hpp"

namespace pmx::command {

using json::Json;

class Arguments {
 public:
  explicit Arguments(const Json& args) : args_(args) {}

  const Json& json() const { return args_; }

  // The member, or null when it is absent or the arguments are not an object.
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  // Absent or null gives no value; anything else is read as T, or fails with
  // the reader's text.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const Json* member = find(key);
    if (!member || member->is_null()) return std::optional<T>{};
    auto value = json::read<T>(*member);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

 private:
  const Json& args_;
};

}  // namespace pmx::command
