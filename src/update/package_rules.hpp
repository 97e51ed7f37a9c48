#pragma once
// What makes a verified package installable, shared by the program (which
// refuses early, before any password is asked) and the root helper (which
// decides): the package's own control fields, the versions the signature's
// trusted comment names, and the prehashed signature form that can be checked
// while the bytes stream past. Plain standard library and libsodium only: the
// helper links nothing else.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/minisign.hpp"
#include "update/version.hpp"

namespace pmx::update {

inline constexpr std::string_view kProductPackage = "pelmarotix";
inline constexpr std::string_view kDebArchitecture = "amd64";

struct ControlFields {
  std::string package;
  std::string version;
  std::string architecture;
};

// The answer of `dpkg-deb --field FILE Package Version Architecture`, read
// as dpkg reads control fields: a continuation line belongs to the field above.
std::expected<ControlFields, std::string> parse_control_fields(std::string_view text);
std::expected<ControlFields, std::string> read_control_fields(const std::filesystem::path& dpkg_deb,
                                                              const std::filesystem::path& deb);
// The same for an open file, which dpkg-deb reads as its standard input.
std::expected<ControlFields, std::string> read_control_fields(const std::filesystem::path& dpkg_deb, int fd);

// A Debian version as our semantic version ("1.0.0~rc.1" is "1.0.0-rc.1";
// "0.5.2+deb13" is 0.5.2, its release suffix being build metadata).
std::optional<Version> deb_version(std::string_view text);
// The Debian form of a semantic version text: the pre-release separator
// becomes "~" so that "1.0.0-rc.1" sorts before "1.0.0" there too.
std::string debian_form(std::string_view semver_text);
// The Debian release a package version is built for: what follows its "+"
// ("0.5.2+deb13": "deb13"); empty when it names none.
std::string_view deb_release(std::string_view version);

enum class PackageRefusal { OtherPackage, OtherArchitecture, VersionMismatch, NotNewer, OtherRelease };
struct Refusal {
  PackageRefusal why;
  std::string cause;
};

// Ours, for this architecture, exactly the offered version (the Debian form
// of its text, build metadata included, followed by "+<release>" when the
// package is built for a Debian release), and newer than the running one.
std::expected<void, Refusal> check_control_fields(const ControlFields& fields, std::string_view offered_text,
                                                  const std::optional<Version>& running, std::string_view release = {});
// Every version the trusted comment names ("pelmarotix 0.5.2", "version:0.5.2",
// "file:pelmarotix_0.5.2+deb13_amd64.deb") must be the offered one; a package
// file name must also be ours, for this architecture and, when `release` is
// given, for that release.
std::expected<void, Refusal> check_trusted_comment(std::string_view comment, const Version& offered,
                                                   std::string_view release = {});
// Before anything is downloaded: the offer's package file (the last part of
// its address, else the file the trusted comment names) must be for
// `release`. An offer that names no package file of ours is refused too: a
// program built for one release cannot tell what it would get.
std::expected<void, Refusal> check_offered_release(std::string_view url, std::string_view comment, std::string_view release);

// Incremental check of a prehashed ("ED") signature: feed the bytes as they
// come, then finish. A legacy "Ed" signature covers the whole file as one
// message and would have to hold it in memory: it is refused up front.
class StreamingVerifier {
 public:
  // Checks the key id, the trusted comment's signature and the form.
  static std::expected<StreamingVerifier, std::string> start(const PublicKey& key, const Signature& sig);
  void update(std::string_view bytes);
  std::expected<void, std::string> finish();

 private:
  StreamingVerifier(const PublicKey& key, const Signature& sig);
  PublicKey key_;
  Signature sig_;
  std::vector<unsigned char> state_;  // crypto_generichash_state, kept opaque here
};

// A program run from an argument list, with a fixed environment, standard
// input from `stdin_fd` (or /dev/null when -1), standard output captured
// whole when `out` is given, standard error inherited. Returns the waitpid status, or -1
// with `error` set when it could not start.
int run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, int stdin_fd, std::string* out, std::string* error);
bool exited_ok(int status);

}  // namespace pmx::update
