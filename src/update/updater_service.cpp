/*
 * Answers the updater's operations by name and keeps each release a check has found under a
 * numeric handle, so that a later install can name it. Control enters through call(); check and
 * install pass their work to the runtime's blocking pool, where the reply is then called. A check
 * has to come before an install, because the handle comes from its answer. Handles and releases
 * are shared between threads, so a mutex guards them, and it is let go before any download or
 * installation starts. The last function builds the Updater from the setup, the package's own
 * values and, where allowed, environment variables.
 */
#include "update/updater_service.hpp"

#include <cstdlib>

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/runtime.hpp"
#include "common/test_variables.hpp"
#include "update/os_release.hpp"
#include "update/update_errors.hpp"

namespace pmx::update {

UpdaterService::UpdaterService(std::shared_ptr<Updater> updater, std::shared_ptr<Runtime> runtime, Emit emit)
    : updater_(std::move(updater)), runtime_(std::move(runtime)), emit_(std::move(emit)) {}

bool UpdaterService::handles(std::string_view operation) {
  return operation == "updater.check" || operation == "updater.download_and_install" || operation == "resources.close";
}

void UpdaterService::call(std::string_view operation, const Json& args, Reply reply) {
  // Without an updater every operation is refused here, closing included, so the methods below use
  // updater_ unchecked.
  if (!updater_) return reply(std::unexpected(std::string(errors::kInstallFailed)));
  if (operation == "updater.check") return check(std::move(reply));
  if (operation == "updater.download_and_install") return install(args, std::move(reply));
  // Any name not matched above is treated as a close, so callers ask handles() first and a new
  // operation needs its line in both functions.
  return close(args, std::move(reply));
}

namespace {

// The answer comes from the blocking pool.
template <class Work>
void on_worker(Runtime& runtime, UpdaterService::Reply reply, Work work) {
  // Reply can only be moved; behind a shared_ptr it leaves the closure copyable whenever Work is.
  auto shared = std::make_shared<UpdaterService::Reply>(std::move(reply));
  runtime.spawn_blocking([shared, work = std::move(work)]() mutable { (*shared)(work()); });
}

std::optional<long> rid_of(const Json& args) {
  const auto it = args.find("rid");
  // A rid such as "3" or 3.0 counts as none. An install then fails with the invalid-handle key,
  // while a close does nothing and succeeds.
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long>();
}

}  // namespace

void UpdaterService::check(Reply reply) {
  // The work holds a plain this, so the service has to outlive the tasks it has queued.
  on_worker(*runtime_, std::move(reply), [this]() -> Answer {
    auto found = updater_->check();
    if (!found) {
      log::warn("pelmarotix_lib::update", "[update][check] failed key={} error={}", found.error().key, found.error().cause);
      return std::unexpected(std::string(found.error().key));
    }
    // The outer layer tells failure, the inner one whether there is a release. With none, the
    // answer is null and no handle is used up.
    if (!*found) return Json(nullptr);
    const auto& release = **found;
    long rid = 0;
    {
      // Taking the number and storing the release under one lock keeps handles distinct when
      // checks overlap. Two checks that find the same release hold it twice, under 1 and 2, until
      // each is closed.
      std::lock_guard lock(mutex_);
      rid = next_rid_++;
      held_.emplace(rid, release);
    }
    Json answer = Json::object();
    answer["rid"] = rid;
    answer["currentVersion"] = updater_->config().current.text();
    answer["version"] = release.version_text;
    answer["date"] = release.pub_date ? Json(*release.pub_date) : Json(nullptr);
    answer["body"] = release.notes ? Json(*release.notes) : Json(nullptr);
    // Raw text that does not parse becomes an empty object; the check itself still succeeds.
    auto raw = json::parse_strict(release.raw_json);
    answer["rawJson"] = raw ? *raw : Json::object();
    // Whether this program can install it at all, and may by itself at start.
    const auto can = updater_->installability(release);
    answer["installBlock"] = can.blocked ? Json(std::string(*can.blocked)) : Json(nullptr);
    answer["autoInstall"] = can.automatic;
    // What happened to this version's last automatic attempt, for the dialog to say.
    answer["lastAttempt"] = can.last_attempt ? Json(can.last_attempt->outcome) : Json(nullptr);
    // Where the package is kept when it must be installed by hand.
    const auto kept = updater_->manual_package_path(release);
    // An empty path means that no package is kept, and then both this field and the command below
    // are null.
    answer["manualPackagePath"] = kept.empty() ? Json(nullptr) : Json(kept.string());
    // And the command that installs it by hand, checking its signature as root.
    answer["manualInstallCommand"] =
        kept.empty() ? Json(nullptr) : Json(manual_install_command(updater_->config().tools, kept));
    return answer;
  });
}

namespace {
// The key of the text, and the figures it names as a JSON object after a
// blank: "error.accountLocked {\"failures\":3,\"count\":10}".
std::string rejection(const UpdateError& error) {
  std::string text(error.key);
  if (error.values.empty()) return text;
  Json values = Json::object();
  // Each value goes in with its own type, so a count stays a JSON number and is not quoted.
  for (const auto& [name, value] : error.values) std::visit([&](const auto& v) { values[name] = v; }, value);
  return text + " " + values.dump();
}
}  // namespace

void UpdaterService::install(const Json& args, Reply reply) {
  const auto rid = rid_of(args);
  std::optional<Release> release;
  if (rid) {
    std::lock_guard lock(mutex_);
    // The release is copied out under the lock, so a close during the installation cannot take it
    // away. The entry stays in the map, and a failed install can be tried again with the same
    // handle.
    if (auto it = held_.find(*rid); it != held_.end()) release = it->second;
  }
  // This refusal is answered at once on the caller's thread, not from the pool.
  if (!release) return reply(std::unexpected(std::string(errors::kInvalidHandle)));
  const auto automatic = args.find("automatic");
  // Only a JSON true selects Automatic; a missing value, 1 or "true" means Manual.
  const auto mode = automatic != args.end() && automatic->is_boolean() && automatic->get<bool>() ? InstallMode::Automatic
                                                                                                  : InstallMode::Manual;
  on_worker(*runtime_, std::move(reply), [this, rid = *rid, mode, release = std::move(*release)]() -> Answer {
    auto event = [this, rid](std::string_view name, Json data) {
      Json payload = Json::object();
      payload["rid"] = rid;
      payload["event"] = std::string(name);
      payload["data"] = std::move(data);
      emit_(kUpdateProgressEvent, payload);
    };
    // These callbacks refer to the local event closure, so they may be called only until
    // download_and_install returns.
    DownloadEvents events{
        [&](std::optional<std::uint64_t> length) {
          Json data = Json::object();
          data["contentLength"] = length ? Json(*length) : Json(nullptr);
          event("Started", std::move(data));
        },
        [&](std::size_t chunk) {
          Json data = Json::object();
          data["chunkLength"] = chunk;
          event("Progress", std::move(data));
        },
        [&] { event("Finished", Json::object()); }};
    auto done = updater_->download_and_install(release, events, mode);
    if (!done) return std::unexpected(rejection(done.error()));
    return Json(nullptr);
  });
}

void UpdaterService::close(const Json& args, Reply reply) {
  if (const auto rid = rid_of(args)) {
    std::lock_guard lock(mutex_);
    // Erasing an unknown handle does nothing, so closing twice is answered like closing once.
    held_.erase(*rid);
  }
  reply(Answer(Json(nullptr)));
}

namespace {

// A test's stand-ins for the feed, the key, the package marker and the
// installer's programs. Only a program from no package, or from one built
// for tests, reads them: a released package's program trusts what it was
// built with, whatever its environment says.
std::expected<void, std::string> apply_test_overrides(UpdaterConfig& config) {
  // This variable counts even when set to nothing; the others are ignored when empty.
  if (const char* kind = std::getenv("PMX_UPDATE_PACKAGE_KIND")) config.package_kind = kind;
  if (const char* release = std::getenv("PMX_UPDATE_PACKAGE_RELEASE"); release && *release) config.release = release;
  if (const char* endpoint = std::getenv("PMX_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    config.endpoint = endpoint;
    config.allow_loopback_http = true;
  }
  if (const char* key = std::getenv("PMX_UPDATE_PUBKEY"); key && *key) config.public_key = key;
  const char* tools = std::getenv("PMX_UPDATE_TOOLS");
  if (!tools || !*tools) return {};
  auto parsed = json::parse_strict(tools);
  // Malformed tools are an error, which keeps the Updater from being created, whereas an unset
  // variable leaves the tools as they were.
  if (!parsed || !parsed->is_object()) return std::unexpected("PMX_UPDATE_TOOLS is not a JSON object");
  auto path = [&](const char* key, std::filesystem::path& out) {
    // A missing or non-string entry keeps its present path, so {"sudo":"/tmp/s"} replaces that one
    // program alone.
    if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) out = it->get<std::string>();
  };
  path("pkexec", config.tools.pkexec);
  path("pkcheck", config.tools.pkcheck);
  path("sudo", config.tools.sudo);
  path("passwordDialog", config.tools.password_dialog);
  path("helper", config.tools.helper);
  path("dpkgDeb", config.tools.dpkg_deb);
  path("dpkgQuery", config.tools.dpkg_query);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> updater_from_environment(const UpdaterSetup& setup) {
  UpdaterConfig config;
  config.endpoint = setup.endpoint;
  config.public_key = setup.pubkey;
  config.max_package_bytes = setup.max_package_bytes;
  config.package_kind = std::string(package_marker());
  // The release the machine runs now, over the one the package was built for.
  config.release = effective_release(package_release());
  // A feed on this machine only: a package built for the package tests.
  config.allow_loopback_http = loopback_feed_allowed();
  // Without a data directory both paths keep the defaults of UpdaterConfig.
  if (!setup.app_data_dir.empty()) {
    config.attempt_file = setup.app_data_dir / "update_attempt.json";
    config.manual_package_dir = setup.app_data_dir / "updates";
  }
  std::error_code ec;
  // On Linux this link leads to the running executable. If it cannot be read, config.program keeps
  // its default and setup goes on.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) config.program = paths::installed_program_path(exe.string());
  // The overrides come after the assignments above, which would otherwise overwrite them.
  if (test_variables_allowed())
    if (auto ok = apply_test_overrides(config); !ok) return std::unexpected(ok.error());
  const std::string& version = setup.version;
  auto current = Version::parse(version);
  if (!current) return std::unexpected("the program's version is not a semantic version: " + version);
  config.current = *current;
  // The user agent keeps the version as written: "0.5.2+b7" is sent whole, while config.current
  // drops "+b7".
  config.user_agent = "pelmarotix/" + version;
  return Updater::create(std::move(config));
}

}  // namespace pmx::update
