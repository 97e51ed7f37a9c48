/*
 * Turns a release feed into an installed Debian package, passing a refusal or failure back as an
 * UpdateError. check() yields at most one Release; download_and_install() takes a Release through
 * installability(), a look at the package database, download_verified(), install_deb() and a
 * second look at the database. Between verification and installation the package travels as an
 * open descriptor, not as a path. Two things on disk outlive a run: the attempt file, which limits
 * automatic installs, and the kept package with its signature, which can spare a later download.
 * attempt_mutex_ serialises access to the attempt file within one Updater.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "net/http_client.hpp"
#include "update/debian_version.hpp"
#include "update/minisign.hpp"
#include "update/package_check.hpp"
#include "update/package_rules.hpp"
#include "update/update_errors.hpp"

namespace pmx::update {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::update";

// The colon or slash after the host belongs to each prefix, so a host that merely begins with
// "localhost" does not match. An address that ends right after the host, without a slash, does not
// match either.
bool is_loopback_http(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") || url.starts_with("http://localhost:") ||
         url.starts_with("http://localhost/");
}

std::unexpected<UpdateError> fail(std::string_view key, std::string cause) { return std::unexpected(UpdateError{key, std::move(cause)}); }

// What an attempt that did not install comes to: the installer failed, it
// finished without the version taking effect, or it never ran.
std::string_view outcome_of(const UpdateError& error) {
  if (error.installer_ran)
    return error.key == errors::kInstallFailed || error.key == errors::kConfigureFailed || error.key == errors::kConfigureUnavailable
               ? "failed"
               : "installed";
  // Attempt::installer_ran() is false for both of these words, so neither uses up the one
  // automatic try for a version.
  return error.key == errors::kCancelled ? "cancelled" : "refused";
}

std::string_view refusal_key(PackageRefusal why) {
  switch (why) {
    case PackageRefusal::OtherPackage: return errors::kOtherPackage;
    case PackageRefusal::OtherArchitecture: return errors::kOtherArchitecture;
    case PackageRefusal::VersionMismatch: return errors::kVersionMismatch;
    case PackageRefusal::NotNewer: return errors::kNotNewer;
    case PackageRefusal::OtherRelease: return errors::kOtherRelease;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when PackageRefusal grows. This return covers a value outside the listed ones.
  return errors::kOtherPackage;
}

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> Updater::create(UpdaterConfig config) {
  net::HttpClientConfig http;
  // Copied rather than moved, because the whole config is still handed to the Updater below.
  http.user_agent = config.user_agent;
  http.connect_timeout = std::chrono::seconds(30);
  http.idle_timeout = std::chrono::seconds(60);
  // check_address() sees just the first address of a request. Where a redirect may lead is decided
  // by this policy, so the two must follow the same setting.
  http.redirects = config.allow_loopback_http ? net::RedirectPolicy::Follow : net::RedirectPolicy::HttpsOnly;
  http.receive_buffer = 512 * 1024;
  auto client = net::HttpClient::create(std::move(http));
  if (!client) return std::unexpected(client.error());
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Updater>(new Updater(std::move(config), std::move(*client)));
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<net::HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)) {}

std::expected<void, UpdateError> Updater::check_address(const std::string& url) const {
  if (url.starts_with("https://")) return {};
  if (config_.allow_loopback_http && is_loopback_http(url)) return {};
  return fail(errors::kInsecure, "the update address must use https: " + url);
}

std::expected<std::optional<Release>, UpdateError> Updater::check(std::stop_token stop) const {
  if (auto ok = check_address(config_.endpoint); !ok) return std::unexpected(ok.error());
  net::PerformOptions options;
  // 1 << 20 is 1,048,576 bytes (1 MiB), the limit for the feed's body; packages have their own
  // limit in max_package_bytes.
  options.max_body = 1 << 20;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto answer = client_->perform(net::HttpRequest{.method = "GET", .url = config_.endpoint}, options, stop);
  if (!answer) return fail(errors::kFetch, std::string(kFetchFailed) + ": " + answer.error().text);
  // 204 means the feed has nothing to offer. It must be handled before the range test below, which
  // would accept it and send an empty body to the parser.
  if (answer->status == 204) return std::optional<Release>{};
  if (answer->status < 200 || answer->status >= 300)
    return fail(errors::kFetch, std::string(kFetchFailed) + ": status " + std::to_string(answer->status));
  auto release = parse_feed(answer->body, config_.release);
  if (!release) {
    // The case is told apart by the wording of parse_feed()'s error. Changing that text there
    // without changing it here would turn kNoPlatform into kFeedInvalid.
    const bool no_platform = release.error().find("none of the platforms") != std::string::npos;
    return fail(no_platform ? errors::kNoPlatform : errors::kFeedInvalid, release.error());
  }
  // An equal version counts as nothing new, just like an older one.
  if (!(release->version > config_.current)) return std::optional<Release>{};
  // A release whose package is for another Debian release is not offered.
  const auto signature = parse_signature(release->signature);
  // The trusted comment is read here before the signature has been verified, so it only decides
  // what to offer. A signature that does not parse is passed on as an empty comment instead of
  // being reported; download_verified() parses it again and fails with kSignature.
  if (auto ok = check_offered_release(release->url, signature ? signature->trusted_comment : "", config_.release); !ok) {
    log::info(kTarget, "[update][check] other_release version={} error={}", release->version_text, ok.error().cause);
    return std::optional<Release>{};
  }
  log::info(kTarget, "[update][check] available version={}", release->version_text);
  return std::optional<Release>(std::move(*release));
}

// Takes no lock itself: the caller holds attempt_mutex_. A missing, unreadable or malformed record
// gives nullopt, which installability() treats as no earlier attempt.
std::optional<Attempt> Updater::last_attempt() const {
  if (config_.attempt_file.empty()) return std::nullopt;
  auto text = fs::read_file(config_.attempt_file);
  if (!text) return std::nullopt;
  // With the last argument false, a syntax error yields a discarded value instead of an exception,
  // and is_object() is false for that value.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return std::nullopt;
  // A record without an outcome comes from a program that counted every attempt.
  const auto outcome = doc.contains("outcome") && doc["outcome"].is_string() ? doc["outcome"].get<std::string>() : "started";
  return Attempt{doc["version"].get<std::string>(), outcome};
}

// Returns whether the record was written, which download_and_install() needs to know before it
// starts the installer. Takes no lock itself, like last_attempt().
bool Updater::remember_attempt(const Release& release, std::string_view outcome) const {
  if (config_.attempt_file.empty()) return false;
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, the write below fails and
  // reports it.
  std::filesystem::create_directories(config_.attempt_file.parent_path(), ec);
  const nlohmann::json doc = {{"version", release.version_text}, {"outcome", outcome}};
  auto written = fs::write_file_atomic(config_.attempt_file, doc.dump() + "\n", 0600);
  if (!written) log::warn(kTarget, "[update][install] attempt_not_remembered error={}", written.error().message());
  return written.has_value();
}

std::filesystem::path Updater::manual_package_path(const Release& release) const {
  if (config_.manual_package_dir.empty()) return {};
  // forget_reached_kept() takes this name apart again to find the version, so the order of the
  // parts and the underscores must stay the same in both places.
  return config_.manual_package_dir / (std::string(kProductPackage) + "_" + debian_form(release.version_text) + "_" +
                                       std::string(kDebArchitecture) + ".deb");
}

namespace {

// Writes `bytes` (or, with `from` >= 0, that file's bytes) to `target` through
// a temporary name: a reader never sees a half-written file.
bool write_kept(const std::filesystem::path& target, int from, std::string_view bytes) {
  std::error_code ec;
  // The temporary file sits in the target's own directory because rename() replaces a name
  // atomically only within one filesystem.
  const auto partial = target.parent_path() / (target.filename().string() + ".part");
  // O_TRUNC reuses a partial file left by an interrupted run, and O_NOFOLLOW makes the open fail
  // if a symbolic link stands at that name.
  UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  bool ok = static_cast<bool>(out);
  const auto put = [&](const char* data, std::size_t size) {
    // write() may take fewer bytes than asked. For 100 bytes of which 60 are taken, done becomes
    // 60 and the next call writes the remaining 40 from there.
    for (std::size_t done = 0; ok && done < size;) {
      const auto w = ::write(out.get(), data + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      // A result of zero counts as failure too; otherwise the loop could spin without progress.
      ok = w > 0;
      if (ok) done += static_cast<std::size_t>(w);
    }
  };
  if (from < 0) put(bytes.data(), bytes.size());
  std::vector<char> buffer(from < 0 ? 0 : 1 << 20);
  for (off_t offset = 0; ok && from >= 0;) {
    // pread() leaves the descriptor's own position alone, so a later user of the same open file is
    // not affected by this copy.
    const auto n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    put(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  if (ok) ok = ::fsync(out.get()) == 0;
  out.reset();
  if (ok) std::filesystem::rename(partial, target, ec);
  if (!ok || ec) std::filesystem::remove(partial, ec);
  return ok && !ec;
}

// The suffix is added to the whole name: "name.deb" gives "name.deb.minisig", where minisign looks
// by default.
std::filesystem::path signature_beside(const std::filesystem::path& package) { return package.string() + ".minisig"; }

}  // namespace

// Keeping the package is a convenience, so a failure is logged and not returned; the caller goes
// on with its verified file. The signature is written before the package, and the package is not
// attempted if that write reports failure.
void Updater::keep_for_manual_install(const Release& release, const DownloadedFile& file) const {
  const auto target = manual_package_path(release);
  if (target.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // The signature file beside it, as minisign writes it: the hand install checks it.
  const auto signature = decode_base64(release.signature);
  // The verified bytes, from the open file: never what its name holds now.
  if (!signature || !write_kept(signature_beside(target), -1, *signature) || !write_kept(target, file.fd(), {})) {
    log::warn(kTarget, "[update][install] package_not_kept path={}", target.string());
    return;
  }
  log::info(kTarget, "[update][install] package_kept path={}", target.string());
}

// Errors are ignored on purpose of the flow: a file that is already gone is no error for remove(),
// and the caller's result does not depend on this cleanup.
void Updater::forget_kept(const Release& release) const {
  const auto target = manual_package_path(release);
  if (target.empty()) return;
  std::error_code ec;
  std::filesystem::remove(target, ec);
  std::filesystem::remove(signature_beside(target), ec);
}

void Updater::forget_reached_kept() const {
  std::error_code ec;
  if (config_.manual_package_dir.empty() || !std::filesystem::is_directory(config_.manual_package_dir, ec)) return;
  const auto installed = installed_package_version(config_.tools);
  // Without a known installed version there is nothing to compare with, so the kept packages stay.
  if (!installed || installed->empty()) return;
  const std::string prefix = std::string(kProductPackage) + "_";
  const std::string suffix = "_" + std::string(kDebArchitecture) + ".deb";
  // Collected first and removed after the loop, because it is unspecified whether a directory
  // iterator notices entries removed while it runs.
  std::vector<std::filesystem::path> reached;
  for (const auto& entry : std::filesystem::directory_iterator(config_.manual_package_dir, ec)) {
    const auto name = entry.path().filename().string();
    // The length test makes sure that prefix and suffix do not overlap and that at least one
    // character of version is left. Signature and ".part" files fail the suffix test; a signature
    // goes only together with its package.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    // With prefix "app_" (4) and suffix "_amd64.deb" (10), the 19 characters of
    // "app_1.2.3_amd64.deb" leave 19 - 4 - 10 = 5, so substr(4, 5) gives "1.2.3".
    const auto version = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Zero or more means the installed version equals the kept one or is later. A name whose
    // version cannot be compared is left alone.
    if (const auto order = compare_debian_versions(*installed, version); order && *order >= 0) reached.push_back(entry.path());
  }
  for (const auto& package : reached) {
    std::filesystem::remove(package, ec);
    std::filesystem::remove(signature_beside(package), ec);
    log::info(kTarget, "[update][start] kept_package_removed path={} installed={}", package.string(), *installed);
  }
}

// No failure here ends the update: each one returns nullopt, and download_verified() then fetches
// the package from the network.
std::optional<DownloadedFile> Updater::copy_kept(const Release& release, const PublicKey& key, const Signature& signature,
                                                 const DownloadEvents& events) const {
  const auto kept = manual_package_path(release);
  if (kept.empty()) return std::nullopt;
  UniqueFd in(::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  // The type and size are taken from the opened descriptor, not from the path, so they describe
  // the file that is read below.
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > config_.max_package_bytes)
    return std::nullopt;
  // This verifier is separate from the one in download_verified(). A copy that fails halfway has
  // already fed bytes into its digest, and the download that follows needs one that has seen none.
  auto verifier = StreamingVerifier::start(key, signature);
  if (!verifier) return std::nullopt;
  // A private copy, checked as it is made: what is checked and handed on is the copy.
  auto copy = create_private_file(config_.download_parent, "update.deb");
  if (!copy) return std::nullopt;
  // The copy reports itself like a download. If it fails later, started and perhaps progress have
  // been sent without finished, and the real download then receives the same events object.
  if (events.started) events.started(static_cast<std::uint64_t>(st.st_size));
  std::vector<char> buffer(1 << 20);
  for (off_t offset = 0;;) {
    const auto n = ::pread(in.get(), buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    // The digest is fed from the same buffer that is written to the copy, so the kept file is not
    // read a second time for checking.
    verifier->update(piece);
    for (std::size_t done = 0; done < piece.size();) {
      const auto w = ::write(copy->fd(), piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::nullopt;
      done += static_cast<std::size_t>(w);
    }
    offset += n;
    if (events.progress) events.progress(piece.size());
  }
  // The signature can be judged only after the last byte, so the copy is not handed on before this
  // point.
  if (auto ok = verifier->finish(); !ok) {
    log::info(kTarget, "[update][download] kept_package_stale path={} error={}", kept.string(), ok.error());
    return std::nullopt;
  }
  if (events.finished) events.finished();
  log::info(kTarget, "[update][download] kept_package_used path={}", kept.string());
  return std::move(*copy);
}

Installability Updater::installability(const Release& release) const {
  Installability result;
  if (config_.package_kind.empty()) {
    result.blocked = errors::kNotPackaged;
    return result;
  }
  if (config_.program.empty() || !package_owns(config_.tools, config_.program)) {
    result.blocked = errors::kOutsidePackage;
    return result;
  }
  std::lock_guard lock(attempt_mutex_);
  // A record for another version is ignored, so a newer release gets an automatic try of its own.
  if (auto last = last_attempt(); last && last->version == release.version_text) result.last_attempt = std::move(*last);
  // Without an attempt file nothing could stop repeated tries, so automatic installs are off. For
  // this version a record of "refused" leaves them on, while "started", "installed" or "failed"
  // turns them off.
  result.automatic = !config_.attempt_file.empty() && !(result.last_attempt && result.last_attempt->installer_ran());
  return result;
}

std::expected<DownloadedFile, UpdateError> Updater::download_verified(const Release& release, const DownloadEvents& events,
                                                                      std::stop_token stop) const {
  if (auto ok = check_address(release.url); !ok) return std::unexpected(ok.error());
  auto key = parse_public_key(config_.public_key);
  if (!key) return fail(errors::kSignature, key.error());
  auto signature = parse_signature(release.signature);
  if (!signature) return fail(errors::kSignature, signature.error());
  // Everything the signature alone decides is decided before the body.
  auto verifier = StreamingVerifier::start(*key, *signature);
  if (!verifier) return fail(errors::kSignature, verifier.error());
  // check() makes the same test, but this method is public and may be given a Release that did not
  // come from there.
  if (auto ok = check_offered_release(release.url, signature->trusted_comment, config_.release); !ok)
    return fail(refusal_key(ok.error().why), ok.error().cause);
  if (auto ok = check_trusted_comment(signature->trusted_comment, release.version, config_.release); !ok)
    return fail(refusal_key(ok.error().why), ok.error().cause);

  // The package kept from an earlier try is taken while the offer's signature still checks it.
  auto kept = copy_kept(release, *key, *signature, events);
  std::optional<DownloadedFile> file;
  if (kept) {
    file.emplace(std::move(*kept));
  } else {
    DownloadOptions options;
    options.parent = config_.download_parent;
    options.max_bytes = config_.max_package_bytes;
    // The digest grows as the bytes arrive. The lambda holds verifier by reference, which works
    // because the download ends before finish() is called below.
    options.on_bytes = [&](std::string_view bytes) { verifier->update(bytes); };
    auto fetched = download(*client_, release.url, options, events, stop);
    // The two keys are treated differently by download_and_install(): kDownload leaves the attempt
    // record untouched, kTooLarge is recorded as "refused".
    if (!fetched) return fail(fetched.error().too_large ? errors::kTooLarge : errors::kDownload, fetched.error().cause);
    if (auto ok = verifier->finish(); !ok) return fail(errors::kSignature, ok.error());
    file.emplace(std::move(*fetched));
  }
  // From the open file, never its name: whatever is put at the name now is not what was checked.
  if (auto ok = check_deb_fd(file->fd()); !ok) return fail(errors::kNotADeb, ok.error());
  // The checks from here on also apply to a kept copy, since the running version or the expected
  // release may differ from when it was stored.
  auto fields = read_control_fields(config_.tools.dpkg_deb, file->fd());
  if (!fields) return fail(errors::kNotADeb, fields.error());
  if (auto ok = check_control_fields(*fields, release.version_text, config_.current, config_.release); !ok)
    return fail(refusal_key(ok.error().why), ok.error().cause);
  // Kept for the next try and for an installation by hand.
  if (!kept) keep_for_manual_install(release, *file);
  return std::move(*file);
}

std::expected<void, UpdateError> Updater::download_and_install(const Release& release, const DownloadEvents& events,
                                                               InstallMode mode, std::stop_token stop) const {
  const auto refuse = [&](UpdateError error) -> std::expected<void, UpdateError> {
    // The values the user is shown (what is missing, the command that mends it) go to the log too.
    std::string told;
    for (const auto& [name, value] : error.values)
      std::visit([&](const auto& v) { told += " " + name + "=" + fmt::format("{}", v); }, value);
    log::warn(kTarget, "[update][install] refused key={}{} error={}", error.key, told, error.cause);
    return std::unexpected(std::move(error));
  };
  const auto can = installability(release);
  if (can.blocked) return refuse({*can.blocked, "this program cannot install updates"});
  // Only automatic installs are bound by the record of earlier attempts; a manual one may be
  // repeated.
  if (mode == InstallMode::Automatic && !can.automatic) {
    const bool failed = can.last_attempt && can.last_attempt->outcome == "failed";
    return refuse({failed ? errors::kAlreadyFailed : errors::kAlreadyTried,
                   "version " + release.version_text + " was already installed automatically once"});
  }

  // An automatic attempt counts once the system package installer may have
  // run: "started" is written before the helper runs (a start after a crash
  // mid-install never tries again by itself), the outcome after it.
  const auto remember = [&](std::string_view outcome) {
    // A manual install writes no record, and returning true lets it pass the "started" check
    // below.
    if (mode != InstallMode::Automatic) return true;
    std::lock_guard lock(attempt_mutex_);
    return remember_attempt(release, outcome);
  };
  // Set up already (a command the user ran mended it): nothing to install and
  // nobody to ask; only the restart is left.
  const auto is_offered = [&](const std::string& installed) {
    const auto version = deb_version(installed);
    // The version alone is not enough: the same version built for another Debian release does not
    // count as set up, unless no release is configured.
    return version && *version == release.version && (config_.release.empty() || deb_release(installed) == config_.release);
  };
  if (const auto set_up = set_up_package_version(config_.tools); set_up && is_offered(*set_up)) {
    forget_kept(release);
    // A caller that follows the events still sees a start and a finish, with zero bytes between
    // them.
    if (events.started) events.started(0);
    if (events.finished) events.finished();
    log::info(kTarget, "[update][install] already_installed version={}", release.version_text);
    return {};
  }
  auto file = download_verified(release, events, stop);
  if (!file) {
    // A failed download says nothing about the package, so no record is written. Other refusals
    // are noted, but "refused" does not block a later automatic try.
    if (file.error().key != errors::kDownload) remember("refused");
    return refuse(std::move(file.error()));
  }
  // The installer must not run unless this record was written. Otherwise a crash during
  // installation would leave no trace, and the next start would try the same version again.
  if (!remember("started")) return refuse({errors::kInstallFailed, "the attempt could not be remembered"});
  // The request carries the bare descriptor, so file must stay alive until install_deb() returns.
  const InstallRequest request{file->fd(), release.version_text, release.signature, config_.max_package_bytes};
  if (auto ok = install_deb(config_.tools, request); !ok) {
    // The result is not checked: if this write fails, the earlier "started" record remains, and
    // that already blocks another automatic try.
    remember(outcome_of(ok.error()));
    return refuse(std::move(ok.error()));
  }
  const auto installed = installed_package_version(config_.tools);
  const auto installed_version = installed ? deb_version(*installed) : std::nullopt;
  // Success from install_deb() is not taken as proof; the version in the package database decides.
  // An unreadable or unparsable version counts as not installed.
  if (!installed_version || !(*installed_version == release.version)) {
    // Recorded as "installed" although the version did not take effect, because the installer did
    // run and must not be started automatically again for this version.
    remember("installed");
    return refuse({errors::kNotInstalled,
                   "the package database names version " + installed.value_or("(none)") + ", not " + release.version_text, true});
  }
  remember("installed");
  // The kept package is removed only after the database has confirmed the version. On the failure
  // paths above it stays available for an installation by hand.
  forget_kept(release);
  log::info(kTarget, "[update][install] installed version={}", release.version_text);
  return {};
}

}  // namespace pmx::update
