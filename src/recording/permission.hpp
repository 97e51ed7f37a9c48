#pragma once
#include <array>
#include <string_view>

namespace pmx::recording {

// The permission whose system settings page the interface asks to open.
enum class Permission { Microphone, SystemAudio };

}  // namespace pmx::recording

namespace pmx::json {
template <class E>
struct EnumNames;
template <>
struct EnumNames<recording::Permission> {
  static constexpr std::string_view type_name = "Permission";
  static constexpr std::array<std::string_view, 2> names = {"microphone", "systemAudio"};
};
}  // namespace pmx::json
