/*
 * Tells from a file's first 72 bytes whether it begins as a Debian package does. The path and
 * descriptor variants differ only in how they fetch those bytes; looks_like_deb judges them, and
 * nothing beyond them is examined.
 */
#include "update/package_check.hpp"

#include <unistd.h>

#include <fstream>

namespace pmx::update {

// "!<arch>\n", then a 60-byte member header: name (16), date (12), owner (6),
// group (6), mode (8), size (10), "`\n"; then the member's bytes.
bool looks_like_deb(std::string_view head) {
  constexpr std::string_view magic = "!<arch>\n";
  // 8 + 60 + 4 = 72 bytes; with fewer refused here, the slices below stay in range.
  if (head.size() < magic.size() + 60 + 4 || !head.starts_with(magic)) return false;
  const auto header = head.substr(magic.size(), 60);
  auto name = header.substr(0, 16);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // GNU-style ar archives end a member's name with a slash.
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name != "debian-binary") return false;
  if (header.substr(58, 2) != "`\n") return false;
  auto size = header.substr(48, 10);
  while (!size.empty() && size.back() == ' ') size.remove_suffix(1);
  if (size != "4") return false;
  return head.substr(magic.size() + 60, 4) == "2.0\n";
}

std::expected<void, std::string> check_deb_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(8 + 60 + 4, '\0');
  if (!in.read(head.data(), static_cast<std::streamsize>(head.size())) || !looks_like_deb(head))
    return std::unexpected(std::string(kNotADebPackage));
  return {};
}

// pread leaves the descriptor's own offset where it was, so the caller's later reads are not
// disturbed.
std::expected<void, std::string> check_deb_fd(int fd) {
  std::string head(8 + 60 + 4, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const auto n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    // An error or an early end leaves the head short, which is refused below.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < head.size() || !looks_like_deb(head)) return std::unexpected(std::string(kNotADebPackage));
  return {};
}

}  // namespace pmx::update
