// The one piece of the program that runs as root. It is started through the
// privilege agent (or sudo) with the package on its standard input, so what
// it installs is what it read itself: it copies the bytes into a fresh
// directory under a root-only folder, checks the minisign signature of that
// copy against the key compiled in here, checks that the copy is our Debian
// package at exactly the offered version, built for the Debian release the
// machine runs (else the one this helper was built for) and newer than the
// installed one by dpkg's own ordering, judges its Depends and Pre-Depends
// against the package database before anything is unpacked (what is missing
// apt brings from the machine's sources with the copy, or nothing is
// installed and the missing clauses are named), installs that copy, and
// confirms the package database then names that version, set up. Nobody else can touch the copy
// between the check and the install, and no copy outlives the run: the input
// has a time limit, a signal removes the copy, and a run killed outright is
// cleaned up by the next one. For a hand install (`install-file`) it reads
// the kept package and its signature file from the user's folder itself, and
// checks that copy the same way.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/depends.hpp"
#include "update/helper_protocol.hpp"
#include "update/minisign.hpp"
#include "update/os_release.hpp"
#include "update/package_check.hpp"
#include "update/package_rules.hpp"

namespace {

using namespace pmx::update;
namespace h = pmx::update::helper;

const std::vector<std::string> kCleanEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
// apt may install packages whose scripts would ask: nobody is there to answer.
const std::vector<std::string> kAptEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                                                  "DEBIAN_FRONTEND=noninteractive"};

struct Tools {
  std::string public_key = PMX_UPDATE_HELPER_PUBKEY;
  std::string release = PMX_UPDATE_HELPER_RELEASE;  // the Debian release this package is for
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path dpkg_deb = "/usr/bin/dpkg-deb";
  std::filesystem::path dpkg_query = "/usr/bin/dpkg-query";
  // What brings missing dependencies from the machine's sources; empty: none.
  std::filesystem::path apt_get = "/usr/bin/apt-get";
  // Version ordering only: it reads no package database.
  std::filesystem::path dpkg_compare = "/usr/bin/dpkg";
  // Only root may enter it; each run works in a fresh folder inside.
  std::filesystem::path work_base = "/var/lib/pelmarotix-update-helper";
  // The package comes from a local file: far less than this is needed.
  std::chrono::seconds input_limit{600};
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
  // Never the machine's own apt unless a test names it.
  t.apt_get.clear();
  from_env("PMX_UPDATE_HELPER_APT_GET", t.apt_get);
  // Unless a test names one, a folder of this run's own: never the real one.
  t.work_base = "/tmp/pelmarotix-update-helper-testing-" + std::to_string(::getpid());
  from_env("PMX_UPDATE_HELPER_WORK_DIR", t.work_base);
  if (const char* v = std::getenv("PMX_UPDATE_HELPER_INPUT_SECONDS"); v && *v) t.input_limit = std::chrono::seconds(std::atoll(v));
  from_env("PMX_UPDATE_HELPER_OS_RELEASE", t.os_release);
#endif
  // A machine upgraded to another Debian release takes that release's package.
  t.release = effective_release(t.release, t.os_release);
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

// The installed version as the package database writes it; none when it
// cannot be read, which refuses the update rather than skipping the check.
std::optional<std::string> installed_version(const Tools& t) {
  std::string out;
  const int status = run_program(t.dpkg_query, {"--show", "--showformat=${Version}", std::string(kProductPackage)},
                                 kCleanEnvironment, -1, &out, nullptr);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (!exited_ok(status) || out.empty()) return std::nullopt;
  return out;
}

// The state dpkg names for our package ("installed", "unpacked",
// "half-configured", ...); empty when it cannot say.
std::string installed_state(const Tools& t) {
  std::string out;
  const int status = run_program(t.dpkg_query, {"--show", "--showformat=${db:Status-Status}", std::string(kProductPackage)},
                                 kCleanEnvironment, -1, &out, nullptr);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return exited_ok(status) ? out : std::string();
}

// dpkg's own answer to "is `a` newer than `b`" (epochs, revisions, "~");
// none when either is no Debian version. dpkg compares some versions it
// calls bad syntax ("abc", "0.5_1") with only a warning: those are no
// versions either.
std::optional<bool> newer_than(const Tools& t, const std::string& a, const std::string& b) {
  for (const auto& version : {a, b})
    if (!exited_ok(run_program(t.dpkg_compare, {"--validate-version", version}, kCleanEnvironment, -1, nullptr, nullptr)))
      return std::nullopt;
  const int status = run_program(t.dpkg_compare, {"--compare-versions", a, "gt", b}, kCleanEnvironment, -1, nullptr, nullptr);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

// What a signal must remove, in fixed buffers: a handler may only make
// async-signal-safe calls.
namespace on_signal {
char work_dir[PATH_MAX];
char copy[PATH_MAX];

void clean_up(int signal) {
  if (copy[0]) ::unlink(copy);
  if (work_dir[0]) ::rmdir(work_dir);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

void install_handlers() {
  struct sigaction action{};
  action.sa_handler = clean_up;
  sigfillset(&action.sa_mask);
  for (const int s : kSignals) ::sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a caller gone away is an input failure, not a death
}

void remember(char (&slot)[PATH_MAX], const std::filesystem::path& path) {
  sigset_t all, old;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &old);
  std::snprintf(slot, sizeof slot, "%s", path.c_str());
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Signals wait while dpkg runs: a package half-unpacked from a removed copy is worse.
struct Deferred {
  sigset_t old;
  Deferred() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kSignals) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~Deferred() { ::sigprocmask(SIG_SETMASK, &old, nullptr); }
};
}  // namespace on_signal

// The root-only folder the runs work in, locked for this run; whatever an
// earlier run left there (it was killed outright) goes first.
struct WorkBase {
  std::filesystem::path path;
  int fd = -1;
  bool locked = false;
  // Removed when empty, while still locked: a run that opened it meanwhile
  // finds it gone and refuses.
  ~WorkBase() {
    if (fd < 0) return;
    if (locked) ::rmdir(path.c_str());
    ::close(fd);
  }
};

struct WorkBaseError {
  int code = h::kInputFailed;
  std::string why;
};

std::expected<void, WorkBaseError> open_work_base(const std::filesystem::path& base, WorkBase& out) {
  const auto failed = [](std::string why) { return std::unexpected(WorkBaseError{h::kInputFailed, std::move(why)}); };
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return failed(std::strerror(errno));
  out.fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return failed(base.string() + ": " + std::strerror(errno));
  out.path = base;
  struct stat st{};
  if (::fstat(out.fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(out.fd, 0700) != 0)
    return failed(base.string() + " is not ours");
  if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0) return std::unexpected(WorkBaseError{h::kBusy, "another update is being installed"});
  out.locked = true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) std::filesystem::remove_all(entry.path(), ec);
  return {};
}

// A fresh folder of this run that goes when the helper ends.
struct WorkDir {
  std::filesystem::path dir;
  ~WorkDir() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    on_signal::copy[0] = on_signal::work_dir[0] = '\0';
  }
};

// Reads standard input into `fd` (and the verifier) until its end, the size
// cap or the time limit: 0 at its end, else the failure's exit status.
int copy_input(int input_fd, int fd, StreamingVerifier& verifier, std::uint64_t max_bytes, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return fail(h::kInputFailed, "the package did not arrive in time");
    pollfd input{input_fd, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(h::kInputFailed, std::strerror(errno));
    if (ready == 0) continue;
    const auto n = ::read(input_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(h::kInputFailed, std::strerror(errno));
    if (n == 0) return 0;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) return fail(h::kTooLarge, "the package is larger than allowed");
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    verifier.update(piece);
    for (std::string_view rest = piece; !rest.empty();) {
      const auto w = ::write(fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(h::kInputFailed, std::strerror(errno));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

// The package's Depends and Pre-Depends that this machine's packages will
// not meet once the copy replaces the installed version, as dpkg judges them.
std::expected<std::vector<Clause>, std::string> unmet_dependencies(const Tools& t, const std::filesystem::path& copy) {
  std::string fields;
  std::vector<std::string> args{"--field", copy.string()};
  args.insert(args.end(), std::begin(kIncomingFields), std::end(kIncomingFields));
  if (!exited_ok(run_program(t.dpkg_deb, args, kCleanEnvironment, -1, &fields, nullptr)))
    return std::unexpected(std::string("dpkg-deb could not read the package's relations"));
  auto incoming = parse_incoming(fields);
  if (!incoming) return std::unexpected(incoming.error());
  if (incoming->relations.empty()) return std::vector<Clause>{};
  std::string native;
  if (!exited_ok(run_program(t.dpkg_compare, {"--print-architecture"}, kCleanEnvironment, -1, &native, nullptr)))
    return std::unexpected(std::string("dpkg cannot name this machine's architecture"));
  while (!native.empty() && (native.back() == '\n' || native.back() == ' ')) native.pop_back();
  std::string known;
  if (!exited_ok(run_program(t.dpkg_query, {"--show", "--showformat=" + std::string(kInstalledFormat)}, kCleanEnvironment, -1,
                             &known, nullptr)))
    return std::unexpected(std::string("dpkg-query cannot list the installed packages"));
  return unmet_after_install(*incoming, known, native);
}

std::string missing_text(const std::vector<Clause>& unmet) {
  std::string text;
  for (const auto& clause : unmet) text += (text.empty() ? "" : ", ") + clause_text(clause);
  return text;
}

// apt sets up dependencies with nobody at the terminal: a configuration file
// changed here is kept, and dpkg's default taken where it has one, as an
// unattended upgrade does, instead of a question on a closed standard input.
const std::vector<std::string> kConffilePolicy = {"--force-confdef", "--force-confold"};

std::vector<std::string> apt_arguments(bool fix_broken, const std::filesystem::path& copy) {
  std::vector<std::string> args = {"install", "--yes", "--quiet", "--no-install-recommends", "--no-remove", "-o", "Dpkg::Use-Pty=0"};
  for (const auto& option : kConffilePolicy) args.insert(args.end(), {"-o", "Dpkg::Options::=" + option});
  // apt's own advice for a package left unpacked: complete it, with the verified copy.
  if (fix_broken) args.push_back("--fix-broken");
  args.push_back(copy.string());
  return args;
}

// apt's standard output and error as one text: its verdict on each
// dependency is spread over both.
int run_apt(const Tools& t, const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", t.apt_get.string()};
  shell.insert(shell.end(), args.begin(), args.end());
  return run_program("/bin/sh", shell, kAptEnvironment, -1, &output, nullptr);
}

// The names apt says no source has: "Depends: libfoo (>= 2) but it is not
// installable", "... but 1.0-1 is to be installed" (no source has a version
// that will do), "... but it is a virtual package" (nothing provides it).
// "but it is not going to be installed" is the resolver's choice, not a
// missing source.
std::vector<std::string> names_no_source_has(std::string_view apt_output) {
  std::vector<std::string> names;
  for (std::string_view rest = apt_output; !rest.empty();) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (const auto at = line.find("Depends: "); at != std::string_view::npos) line.remove_prefix(at + 9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const auto but = line.find(" but ");
    if (but == std::string_view::npos) continue;
    auto reason = line.substr(but + 5);
    if (reason.ends_with(" or")) reason.remove_suffix(3);
    const bool missing = reason == "it is not installable" || reason == "it is a virtual package" ||
                         (reason.ends_with(" is to be installed") && !reason.starts_with("it is not"));
    if (!missing) continue;
    const auto relation = line.substr(0, but);
    auto name = relation.substr(0, std::min(relation.find(' '), relation.find(':')));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

// The clauses of `unmet` none of whose alternatives any source has, as apt answered.
std::vector<Clause> clauses_no_source_has(const std::vector<Clause>& unmet, std::string_view apt_output) {
  const auto names = names_no_source_has(apt_output);
  std::vector<Clause> out;
  for (const auto& clause : unmet) {
    const bool none = std::all_of(clause.begin(), clause.end(), [&](const Relation& r) {
      return std::find(names.begin(), names.end(), r.name) != names.end();
    });
    if (none && !clause.empty()) out.push_back(clause);
  }
  return out;
}

// Sources are named but apt has no package lists of them yet: nothing can be
// found until `apt-get update` has run.
bool package_lists_missing(const Tools& t) {
  std::string lists;
  std::string sources;
  run_program(t.apt_get, {"indextargets", "--format", "$(FILENAME)", "Created-By: Packages"}, kAptEnvironment, -1, &lists, nullptr);
  if (lists.find_first_not_of(" \n") != std::string::npos) return false;
  run_program(t.apt_get, {"update", "--print-uris"}, kAptEnvironment, -1, &sources, nullptr);
  return sources.find_first_not_of(" \n") != std::string::npos;
}

// One line of the answer, before its last.
void tell(std::string_view what, std::string_view text = {}) {
  std::fprintf(stderr, "%s: %.*s%.*s\n", h::kProgramName.data(), static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
               text.data());
}

int install(int input_fd, const std::string& version_text, const std::string& signature_text, std::uint64_t max_bytes) {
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
  on_signal::install_handlers();
  WorkBase base;
  if (auto ok = open_work_base(t.work_base, base); !ok) return fail(ok.error().code, ok.error().why);
  std::string pattern = (t.work_base / "run-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail(h::kInputFailed, std::strerror(errno));
  on_signal::remember(on_signal::work_dir, pattern);
  WorkDir work{pattern};
  const auto copy = work.dir / "update.deb";
  on_signal::remember(on_signal::copy, copy);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(h::kInputFailed, std::strerror(errno));
  if (const int copied = copy_input(input_fd, fd, *verifier, max_bytes, t.input_limit); copied != 0) {
    ::close(fd);
    return copied;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(h::kInputFailed, std::strerror(errno));
  if (auto ok = verifier->finish(); !ok) return fail(h::kBadSignature, ok.error());
  if (auto ok = check_deb_file(copy); !ok) return fail(h::kNotADeb, ok.error());

  auto fields = read_control_fields(t.dpkg_deb, copy);
  if (!fields) return fail(h::kNotADeb, fields.error());
  if (auto ok = check_control_fields(*fields, version_text, std::nullopt, t.release); !ok)
    return fail(refusal_code(ok.error().why), ok.error().cause);
  const auto installed = installed_version(t);
  if (!installed) return fail(h::kInstalledUnknown, "the installed version cannot be read");
  const auto newer = newer_than(t, fields->version, *installed);
  if (!newer) return fail(h::kInstalledUnknown, "the installed version " + *installed + " cannot be compared");
  // The offered version is already there: set up, there is nothing to do;
  // left unpacked by an earlier run, it is completed, not refused as not newer.
  const bool same = !*newer && *installed == fields->version;
  if (same && installed_state(t) == "installed") {
    tell("version " + fields->version + " is already installed and set up");
    return h::kAlreadyInstalled;
  }
  const bool mend = same;
  if (!*newer && !mend) return fail(h::kNotNewer, "the package's version " + fields->version + " is not newer than " + *installed);

  // What the package needs, judged before anything is unpacked.
  auto unmet = unmet_dependencies(t, copy);
  if (!unmet) return fail(h::kNotADeb, unmet.error());

  int status = -1;
  std::string error;
  std::string apt_output;
  const bool apt = !unmet->empty() && !t.apt_get.empty() && ::access(t.apt_get.c_str(), X_OK) == 0;
  {
    const on_signal::Deferred deferred;
    if (unmet->empty()) {
      // Our package has no configuration files: dpkg has nothing to ask.
      status = run_program(t.dpkg, {"-i", copy.string()}, kCleanEnvironment, -1, nullptr, &error);
    } else if (apt) {
      // Debian's own way: apt's resolver brings what is missing from the
      // machine's sources and installs the copy with it, or does nothing.
      status = run_apt(t, apt_arguments(mend, copy), apt_output);
      // Its last words go to the log, before the answer.
      const auto tail = apt_output.size() > 2048 ? apt_output.substr(apt_output.size() - 2048) : apt_output;
      std::fprintf(stderr, "%s", tail.c_str());
    }
  }
  const auto now = installed_version(t);
  const auto state = installed_state(t);
  if (now && *now == fields->version && state == "installed") return h::kInstalled;
  // Why apt could not bring what is missing: no source has it, or there are no lists to look in.
  if (apt) {
    // Without lists apt knows no package at all: that comes first.
    if (package_lists_missing(t)) tell(h::kNoPackageLists);
    else if (const auto absent = clauses_no_source_has(*unmet, apt_output); !absent.empty())
      tell(h::kUnavailablePackages, missing_text(absent));
  }
  if (!mend && now && *now == *installed && state == "installed") {
    // Nothing was unpacked: what is missing is still missing, or dpkg failed before it began.
    if (!unmet->empty()) return fail(h::kDependsUnmet, std::string(h::kMissingPackages) + missing_text(*unmet));
    if (!exited_ok(status)) return fail(h::kInstallerFailed, status < 0 ? error : "the package installer failed");
    return fail(h::kNotInstalled, "the package database does not name the offered version");
  }
  // Unpacked and not set up (again, when it was offered before): the program
  // may not start until apt completes it.
  if (!unmet->empty()) tell(h::kMissingPackages, missing_text(*unmet));
  return fail(h::kConfigureFailed, "version " + now.value_or("(none)") + " is " + (state.empty() ? "in an unknown state" : state));
}

// A root-readable regular file of at most `max` bytes, opened without
// following a link at its name and without waiting on a pipe put there.
std::expected<int, std::string> open_regular(const std::string& path, std::uint64_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max) {
    ::close(fd);
    return std::unexpected(path + " is not a regular file of at most " + std::to_string(max) + " bytes");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The hand install: the package kept at PATH and its signature file beside
// it (PATH.minisig), both in the user's folder, so either may have been
// changed since the program checked them. The offered version is the one the
// signature's trusted comment names; everything else is checked as for an
// update the program hands over.
int install_file(const std::string& path) {
  auto signature_fd = open_regular(path + ".minisig", 16 << 10);
  if (!signature_fd) return fail(h::kBadSignature, signature_fd.error());
  std::string signature(16 << 10, '\0');
  const auto n = ::read(*signature_fd, signature.data(), signature.size());
  ::close(*signature_fd);
  if (n < 0) return fail(h::kBadSignature, std::strerror(errno));
  signature.resize(static_cast<std::size_t>(n));
  auto parsed = parse_signature(signature);
  if (!parsed) return fail(h::kBadSignature, parsed.error());
  // The comment is the maker's only once its own signature checks.
  auto key = parse_public_key(tools().public_key);
  if (!key) return fail(h::kBadSignature, key.error());
  if (auto ok = check_signature_header(*key, *parsed); !ok) return fail(h::kBadSignature, ok.error());
  std::string version;
  for (std::string_view rest = parsed->trusted_comment; !rest.empty();) {
    const auto end = rest.find(' ');
    const auto token = rest.substr(0, end);
    if (token.starts_with("version:")) version = token.substr(8);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (version.empty()) return fail(h::kBadSignature, "the signature names no version");
  auto package_fd = open_regular(path, h::kHardMaxBytes);
  if (!package_fd) return fail(h::kInputFailed, package_fd.error());
  const int status = install(*package_fd, version, signature, h::kHardMaxBytes);
  ::close(*package_fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == h::kInstallFile) {
    if (::geteuid() != 0) return fail(h::kNotRoot, "the helper must run as root");
    return install_file(std::string(args[1]));
  }
  if (args.empty() || args[0] != h::kInstall)
    return fail(h::kUsage, "usage: install --version V --signature S --max-bytes N < PACKAGE, or install-file PACKAGE");
  std::string version;
  std::string signature;
  std::uint64_t max_bytes = h::kHardMaxBytes;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--version") version = args[i + 1];
    else if (args[i] == "--signature") signature = args[i + 1];
    else if (args[i] == "--max-bytes") {
      const auto v = args[i + 1];
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), max_bytes);
      if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return fail(h::kUsage, "bad --max-bytes");
    } else return fail(h::kUsage, "unknown argument");
  }
  if ((args.size() - 1) % 2 != 0 || version.empty() || signature.empty()) return fail(h::kUsage, "missing arguments");
  if (::geteuid() != 0) return fail(h::kNotRoot, "the helper must run as root");
  return install(0, version, signature, std::min(max_bytes, h::kHardMaxBytes));
}
