// The one piece of the program that runs as root. It is started through the
// privilege agent (or sudo) with the package on its standard input, so what
// it installs is what it read itself: it copies the bytes into a fresh
// directory only root can enter, checks the minisign signature of that copy
// against the key compiled in here, checks that the copy is our Debian
// package at the offered version, newer than the installed one and built for
// the Debian release this helper was built for, installs
// that copy, and confirms the package database then names that version.
// Nobody else can touch the copy between the check and the install.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/helper_protocol.hpp"
#include "update/minisign.hpp"
#include "update/package_check.hpp"
#include "update/package_rules.hpp"

namespace {

using namespace pmx::update;
namespace h = pmx::update::helper;

const std::vector<std::string> kCleanEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

struct Tools {
  std::string public_key = PMX_UPDATE_HELPER_PUBKEY;
  std::string release = PMX_UPDATE_HELPER_RELEASE;  // the Debian release this package is for
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
};

Tools tools() {
  Tools t;
#ifdef PMX_UPDATE_HELPER_TESTING
  // The test build only (never installed): a test key and stand-in programs.
  auto from_env = [](const char* name, auto& out) {
    if (const char* v = std::getenv(name); v && *v) out = v;
  };
  from_env("PMX_UPDATE_HELPER_PUBKEY", t.public_key);
  from_env("PMX_UPDATE_HELPER_RELEASE", t.release);
  from_env("PMX_UPDATE_HELPER_DPKG", t.dpkg);
  from_env("PMX_UPDATE_HELPER_DPKG_QUERY", t.dpkg_query);
#endif
  return t;
}

int fail(int code, std::string_view why) {
  std::fprintf(stderr, "%s: refused (%d): %.*s\n", h::kProgramName.data(), code, static_cast<int>(why.size()), why.data());
  return code;
}

int refusal_code(PackageRefusal why) {
  switch (why) {
    case PackageRefusal::OtherPackage: return h::kOtherPackage;
    case PackageRefusal::OtherArchitecture: return h::kOtherArchitecture;
    case PackageRefusal::VersionMismatch: return h::kVersionMismatch;
    case PackageRefusal::NotNewer: return h::kNotNewer;
    case PackageRefusal::OtherRelease: return h::kOtherRelease;
  }
  return h::kOtherPackage;
}

std::optional<Version> installed_version(const Tools& t) {
  std::string out;
  const int status = run_program(t.dpkg_query, {"--show", "--showformat=${Version}", std::string(kProductPackage)},
                                 kCleanEnvironment, -1, &out, nullptr);
  if (!exited_ok(status)) return std::nullopt;
  return deb_version(out);
}

// A root-only directory that goes when the helper ends.
struct WorkDir {
  std::filesystem::path dir;
  ~WorkDir() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

int install(const std::string& version_text, const std::string& signature_text, std::uint64_t max_bytes) {
  const Tools t = tools();
  const auto offered = Version::parse(version_text);
  if (!offered) return fail(h::kUsage, "the offered version is not a semantic version");
  auto key = parse_public_key(t.public_key);
  if (!key) return fail(h::kBadSignature, key.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return fail(h::kBadSignature, sig.error());
  auto verifier = StreamingVerifier::start(*key, *sig);
  if (!verifier) return fail(h::kBadSignature, verifier.error());
  if (auto ok = check_trusted_comment(sig->trusted_comment, *offered, t.release); !ok)
    return fail(refusal_code(ok.error().why), ok.error().cause);

  ::umask(077);
  std::string pattern = "/tmp/pelmarotix-update-helper-XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail(h::kInputFailed, std::strerror(errno));
  WorkDir work{pattern};
  const auto copy = work.dir / "update.deb";
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(h::kInputFailed, std::strerror(errno));

  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    const auto n = ::read(0, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(h::kInputFailed, std::strerror(errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) {
      ::close(fd);
      return fail(h::kTooLarge, "the package is larger than allowed");
    }
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    verifier->update(piece);
    for (std::string_view rest = piece; !rest.empty();) {
      const auto w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(fd);
        return fail(h::kInputFailed, std::strerror(errno));
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(h::kInputFailed, std::strerror(errno));
  if (auto ok = verifier->finish(); !ok) return fail(h::kBadSignature, ok.error());
  if (auto ok = check_deb_file(copy); !ok) return fail(h::kNotADeb, ok.error());

  auto fields = read_control_fields(t.dpkg_deb, copy);
  if (!fields) return fail(h::kNotADeb, fields.error());
  if (auto ok = check_control_fields(*fields, *offered, installed_version(t), t.release); !ok)
    return fail(refusal_code(ok.error().why), ok.error().cause);

  std::string error;
  const int status = run_program(t.dpkg, {"-i", copy.string()}, kCleanEnvironment, -1, nullptr, &error);
  if (!exited_ok(status)) return fail(h::kInstallerFailed, status < 0 ? error : "the package installer failed");
  const auto now = installed_version(t);
  if (!now || !(*now == *offered)) return fail(h::kNotInstalled, "the package database does not name the offered version");
  return h::kInstalled;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != h::kInstall) return fail(h::kUsage, "usage: install --version V --signature S --max-bytes N");
  std::string version;
  std::string signature;
  std::uint64_t max_bytes = h::kHardMaxBytes;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--version") version = args[i + 1];
    else if (args[i] == "--signature") signature = args[i + 1];
    else if (args[i] == "--max-bytes") {
      const auto v = args[i + 1];
      if (std::from_chars(v.data(), v.data() + v.size(), max_bytes).ec != std::errc()) return fail(h::kUsage, "bad --max-bytes");
    } else return fail(h::kUsage, "unknown argument");
  }
  if ((args.size() - 1) % 2 != 0 || version.empty() || signature.empty()) return fail(h::kUsage, "missing arguments");
  if (::geteuid() != 0) return fail(h::kNotRoot, "the helper must run as root");
  return install(version, signature, std::min(max_bytes, h::kHardMaxBytes));
}
