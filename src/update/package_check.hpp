#pragma once
// A Debian package is an ar archive whose first member is "debian-binary"
// holding "2.0\n". Anything else is refused before the installer sees it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pmx::update {

inline constexpr std::string_view kNotADebPackage = "update is not a valid deb package";

bool looks_like_deb(std::string_view head);
std::expected<void, std::string> check_deb_file(const std::filesystem::path& file);
// The same for an open file, read from its start.
std::expected<void, std::string> check_deb_fd(int fd);

}  // namespace pmx::update
