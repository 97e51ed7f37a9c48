/*
 * Decides whether a package may be taken. Its control fields, the signature's trusted comment and
 * the offered file name are held against our package name, architecture, release and version, and
 * a mismatch comes back as a Refusal with a reason and a cause. The control fields come from
 * dpkg-deb, started by run_program, and pass through parse_control_fields before
 * check_control_fields judges them. StreamingVerifier checks the signature while the bytes arrive:
 * start, then update for each piece in file order, then finish once.
 */
#include "update/package_rules.hpp"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>

namespace pmx::update {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Empty parts are dropped, so "a__b" split at "_" gives "a" and "b". The parts are views into `s`
// and last no longer than its text.
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= s.size()) {
    const auto end = s.find_first_of(separators, at);
    const auto part = s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Refusal refuse(PackageRefusal why, std::string cause) { return Refusal{why, std::move(cause)}; }

// "pelmarotix_0.5.2+deb13_amd64.deb" (a path may lead to it) split into its
// three parts; nothing for any other name.
std::optional<std::vector<std::string_view>> package_file_parts(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.ends_with(".deb")) return std::nullopt;
  name.remove_suffix(4);
  auto parts = split_any(name, "_");
  if (parts.size() != 3) return std::nullopt;
  return parts;
}

// An empty `release` accepts any version. Otherwise the part after the last plus must be equal to
// it: with "deb12" wanted, "0.5.2+deb13" is refused, and so is a bare "0.5.2", which names no
// release.
std::expected<void, Refusal> check_release_of(std::string_view version, std::string_view release, std::string_view what) {
  if (release.empty() || deb_release(version) == release) return {};
  const auto named = deb_release(version);
  return std::unexpected(refuse(PackageRefusal::OtherRelease, std::string(what) + " is for " +
                                                                  (named.empty() ? std::string("no named Debian release") : std::string(named)) +
                                                                  ", not " + std::string(release)));
}

}  // namespace

std::expected<ControlFields, std::string> parse_control_fields(std::string_view text) {
  // As dpkg reads a control paragraph: a line that begins with a blank
  // continues the field above it (the value then spans lines, which none of
  // these three may), field names are compared regardless of case, and a
  // field named twice or a line that is neither is no control file.
  ControlFields fields;
  // Ties a wanted field to the place of its value. `seen` is kept apart from the value, so that a
  // repeated field is noticed even when its first value was empty.
  struct Slot {
    std::string_view name;
    std::string* value;
    bool seen = false;
  };
  Slot slots[] = {{"Package", &fields.package}, {"Version", &fields.version}, {"Architecture", &fields.architecture}};
  // Takes the values of fields nobody asked for, so that their continuation lines have somewhere
  // to go and do not end up in a wanted field.
  std::string other;
  std::string* current = nullptr;
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the text's size; `at` then passes the size and the
    // loop stops.
    const auto end = std::min(text.find('\n', at), text.size());
    auto line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      current = nullptr;  // the paragraph ends: nothing continues across it
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      if (!current) return std::unexpected("the package's control fields begin with a continuation line");
      // The line break stays in the value, so a continued field cannot equal a one-line name in
      // the later comparisons: "a" continued by " b" becomes "a\n b".
      current->append("\n").append(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected("the package's control fields hold a line that is no field");
    const auto name = line.substr(0, colon);
    current = &other;
    for (auto& slot : slots) {
      if (!iequals(name, slot.name)) continue;
      if (slot.seen) return std::unexpected("the package's control fields name " + std::string(slot.name) + " twice");
      slot.seen = true;
      current = slot.value;
    }
    current->assign(trim(line.substr(colon + 1)));
  }
  // Catches a field that is absent as well as one that is present without a value.
  if (fields.package.empty() || fields.version.empty() || fields.architecture.empty())
    return std::unexpected("the package's control file lacks Package, Version or Architecture");
  return fields;
}

namespace {

// Asked for several fields, dpkg-deb prints them with their names, the form parse_control_fields
// reads. The environment is fixed here, so the caller's PATH and language have no influence. A
// negative status means that the program never started, which is reported apart from a failed run.
std::expected<ControlFields, std::string> control_fields_of(const std::filesystem::path& dpkg_deb, const std::string& deb, int fd) {
  std::string out;
  std::string error;
  const int status = run_program(dpkg_deb, {"--field", deb, "Package", "Version", "Architecture"},
                                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, fd, &out, &error);
  if (status < 0) return std::unexpected("dpkg-deb could not start: " + error);
  if (!exited_ok(status)) return std::unexpected("dpkg-deb could not read the package's control fields");
  return parse_control_fields(out);
}

}  // namespace

std::expected<ControlFields, std::string> read_control_fields(const std::filesystem::path& dpkg_deb,
                                                              const std::filesystem::path& deb) {
  return control_fields_of(dpkg_deb, deb.string(), -1);
}

// The descriptor becomes the child's standard input and is opened there as /dev/stdin, so the
// fields come from the file already open, not from whatever a path leads to by now.
std::expected<ControlFields, std::string> read_control_fields(const std::filesystem::path& dpkg_deb, int fd) {
  return control_fields_of(dpkg_deb, "/dev/stdin", fd);
}

// Debian marks a pre-release with a tilde where semver has a dash: "0.6.0~rc.1" is parsed as
// "0.6.0-rc.1". Callers take an empty result to mean that the text is no version.
std::optional<Version> deb_version(std::string_view text) {
  std::string semver(trim(text));
  for (auto& c : semver)
    if (c == '~') c = '-';
  return Version::parse(semver);
}

std::string debian_form(std::string_view semver_text) {
  std::string text(semver_text);
  const auto dash = text.find('-');
  // Only the first dash can start a pre-release, and only ahead of a plus: "0.6.0-rc.1+a-b"
  // becomes "0.6.0~rc.1+a-b". With no plus, find gives npos, the largest value, and the comparison
  // still holds.
  if (dash != std::string::npos && dash < text.find('+')) text[dash] = '~';
  return text;
}

namespace {
// Needs at least one digit after "deb": "deb13" is a release name, "deb" and "debug" are not.
bool is_release_name(std::string_view name) {
  return name.size() > 3 && name.starts_with("deb") &&
         std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Returns whatever follows the last plus, release name or not; is_release_name tells them apart.
// The result is a view into `version`.
std::string_view deb_release(std::string_view version) {
  const auto plus = version.rfind('+');
  return plus == std::string_view::npos ? std::string_view{} : trim(version.substr(plus + 1));
}

// The tests run from package name through architecture and release to version, and the first that
// fails gives the reason. Without `running`, the test for a newer version is left out.
std::expected<void, Refusal> check_control_fields(const ControlFields& fields, std::string_view offered_text,
                                                  const std::optional<Version>& running, std::string_view release) {
  if (fields.package != kProductPackage)
    return std::unexpected(refuse(PackageRefusal::OtherPackage, "the package is `" + fields.package + "`, not ours"));
  if (fields.architecture != kDebArchitecture)
    return std::unexpected(refuse(PackageRefusal::OtherArchitecture, "the package is for `" + fields.architecture + "`"));
  if (auto ok = check_release_of(fields.version, release, "the package " + fields.version); !ok) return ok;
  // Exactly the offered text: "0.5.2+evil" orders as "0.5.2" but is another
  // package. A release's package carries its release after the offered text;
  // a program of no release (a development build) takes any release's.
  auto expected = debian_form(offered_text);
  const auto named = release.empty() ? deb_release(fields.version) : release;
  // With "0.5.2" offered for "deb13" the package must say "0.5.2+deb13"; an offer that already
  // ends so is left as it is. When the name comes from the package itself, a suffix like "evil" is
  // no release name, is not added, and the comparison below fails.
  if (is_release_name(named) && deb_release(expected) != named) expected += "+" + std::string(named);
  const auto version = deb_version(fields.version);
  // An unreadable version is refused here too, which the dereference in the next test depends on.
  if (!version || fields.version != expected)
    return std::unexpected(refuse(PackageRefusal::VersionMismatch,
                                  "the package's version " + fields.version + " is not the offered " + expected));
  // Written as "not greater" so that the same version is refused along with older ones.
  if (running && !(*version > *running))
    return std::unexpected(
        refuse(PackageRefusal::NotNewer, "the package's version " + fields.version + " is not newer than " + running->text()));
  return {};
}

// Refuses only what contradicts the offer. Words that are no version are passed over, and a
// comment that names neither a file nor a version is accepted; check_offered_release is the one
// that insists on a name.
std::expected<void, Refusal> check_trusted_comment(std::string_view comment, const Version& offered, std::string_view release) {
  for (auto token : split_any(comment, " \t")) {
    if (token.starts_with("file:")) {
      auto name = token.substr(5);
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      if (!name.ends_with(".deb")) continue;
      name.remove_suffix(4);
      const auto parts = split_any(name, "_");
      if (parts.size() == 3) {
        if (parts[0] != kProductPackage)
          return std::unexpected(refuse(PackageRefusal::OtherPackage, "the signature names the file " + std::string(token.substr(5))));
        if (parts[2] != kDebArchitecture)
          return std::unexpected(refuse(PackageRefusal::OtherArchitecture, "the signature names the file " + std::string(token.substr(5))));
        if (auto ok = check_release_of(parts[1], release, "the signature's file " + std::string(token.substr(5))); !ok) return ok;
      }
      // Runs for names with any number of parts, so "pelmarotix_0.5.1.deb", which skips the
      // three-part tests, is still refused when 0.5.2 is offered.
      for (auto part : parts)
        if (auto v = deb_version(part); v && !(*v == offered))
          return std::unexpected(refuse(PackageRefusal::VersionMismatch,
                                        "the signature names the file " + std::string(token.substr(5)) + ", not version " + offered.text()));
      continue;
    }
    auto word = token;
    // "version:0.5.2" and a bare "0.5.2" are treated alike.
    if (word.starts_with("version:")) word.remove_prefix(8);
    if (auto v = deb_version(word); v && !(*v == offered))
      return std::unexpected(
          refuse(PackageRefusal::VersionMismatch, "the signature names version " + std::string(word) + ", not " + offered.text()));
  }
  return {};
}

// The URL's file name decides when it is one of our packages; otherwise the first such name in the
// signature's comment does. With a release wanted, an offer that names neither is refused.
std::expected<void, Refusal> check_offered_release(std::string_view url, std::string_view comment, std::string_view release) {
  if (release.empty()) return {};
  // A query or fragment would hide the ".deb" ending that package_file_parts looks for.
  if (auto query = url.find_first_of("?#"); query != std::string_view::npos) url = url.substr(0, query);
  if (auto parts = package_file_parts(url); parts && (*parts)[0] == kProductPackage)
    return check_release_of((*parts)[1], release, "the offered file " + std::string(url.substr(url.rfind('/') + 1)));
  for (auto token : split_any(comment, " \t"))
    if (token.starts_with("file:"))
      if (auto parts = package_file_parts(token.substr(5)); parts && (*parts)[0] == kProductPackage)
        return check_release_of((*parts)[1], release, "the signature's file " + std::string(token.substr(5)));
  return std::unexpected(refuse(PackageRefusal::OtherRelease, "the offer names no package file, so not its Debian release"));
}

// The hash state lives in a byte buffer of the size libsodium reports. No key and the full output
// length match what verify does for a prehashed signature, and finish must ask for the same
// length.
StreamingVerifier::StreamingVerifier(const PublicKey& key, const Signature& sig)
    : key_(key), sig_(sig), state_(crypto_generichash_statebytes()) {
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, crypto_generichash_BYTES_MAX);
}

// The header is checked before any package byte is hashed. A plain signature covers the file
// itself, which a running digest cannot check, so only the prehashed form gets a verifier.
std::expected<StreamingVerifier, std::string> StreamingVerifier::start(const PublicKey& key, const Signature& sig) {
  if (auto ok = check_signature_header(key, sig); !ok) return std::unexpected(ok.error());
  if (!sig.prehashed) return std::unexpected("the signature is in the legacy form, which is not accepted for packages");
  return StreamingVerifier(key, sig);
}

// How the bytes are cut into pieces does not change the digest, but their order does.
void StreamingVerifier::update(std::string_view bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Closes the hash state, so it is called once, after the last piece, with no update to follow.
// Until it succeeds, nothing is known about the bytes already passed in.
std::expected<void, std::string> StreamingVerifier::finish() {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), digest.data(), digest.size());
  if (crypto_sign_verify_detached(sig_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0)
    return std::unexpected("the signature does not match the update package");
  return {};
}

// Starts `program` directly, without a shell, and blocks until it ends. The result is the raw wait
// status, for exited_ok to read, or -1 with the reason in `error` when the start fails. With `out`
// null the child writes to the caller's own standard output; its standard error is the caller's in
// either case.
int run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, int stdin_fd, std::string* out, std::string* error) {
  int out_pipe[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other programs started meanwhile; the copy made onto
  // descriptor 1 does not carry the flag.
  if (out && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: the copies onto 0 and 1 must come before the
  // closing from 3 up, which would take their sources away. Without an input descriptor, the child
  // finds its input at an end at once.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else inherited

  // The argument array needs writable pointers, so the strings are copied. All of them are in
  // place before a pointer is taken, since a growing vector would move them.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with no blocked signal and every disposition at its
  // default, whatever the caller holds back or handles while it waits.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's writing end has to go before the reading starts; while it is open, the read below
  // would never see the end of the output.
  if (out) ::close(out_pipe[1]);
  // posix_spawn returns the error number itself, so `rc` is used and not errno.
  if (rc != 0) {
    if (out) ::close(out_pipe[0]);
    if (error) *error = std::strerror(rc);
    return -1;
  }
  // The output is drained before the wait: a child that fills the pipe stops until someone reads,
  // and waiting for it first would hang both.
  if (out) {
    // Every byte: a package database listing runs to megabytes, and what is
    // cut from its end would be judged missing.
    std::vector<char> buffer(64 << 10);
    while (true) {
      const auto n = ::read(out_pipe[0], buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
  }
  int status = 0;
  // A signal caught by the caller may interrupt the wait; trying again gets the child's real
  // status and leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// False for a failed start (-1), for death by a signal and for any exit code but 0.
bool exited_ok(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace pmx::update
