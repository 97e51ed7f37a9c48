#pragma once
// The updater's platform operations: "updater.check" holds an offered release
// under a handle (and says whether this program can install it, and may by
// itself), "updater.download_and_install" installs it with progress events
// ({"automatic":true} from the start-up check), "resources.close" lets it go.
// A failure is answered as the key of its text in the interface's `update`
// namespace; its cause goes to the log. Network and installation run on the
// blocking pool, and their answers come from there: the window shell hands
// them to its own loop.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "update/updater.hpp"

namespace pmx {
class Runtime;
}

namespace pmx::update {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kUpdateProgressEvent = "updater://download-progress";

class UpdaterService {
 public:
  using Answer = std::expected<Json, std::string>;  // value, or the rejection text
  using Reply = std::move_only_function<void(Answer)>;
  using Emit = std::function<void(std::string_view event, const Json& payload)>;
  UpdaterService(std::shared_ptr<Updater> updater, std::shared_ptr<Runtime> runtime, Emit emit);

  static bool handles(std::string_view operation);
  void call(std::string_view operation, const Json& args, Reply reply);

 private:
  void check(Reply reply);
  void install(const Json& args, Reply reply);
  void close(const Json& args, Reply reply);

  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Runtime> runtime_;
  Emit emit_;
  std::mutex mutex_;
  std::map<long, Release> held_;
  long next_rid_ = 1;
};

// The updater of this program: the configured feed and key, or (in a
// development build, or a package built for tests only) the ones a test
// gives in PMX_UPDATE_ENDPOINT / PMX_UPDATE_PUBKEY (then plain http to
// 127.0.0.1 is allowed), the package kind in PMX_UPDATE_PACKAGE_KIND and
// installer tools from PMX_UPDATE_TOOLS (JSON). A released package reads none.
struct UpdaterSetup {
  std::string endpoint;
  std::string pubkey;
  std::string version;
  std::uint64_t max_package_bytes = std::uint64_t(512) << 20;
  std::filesystem::path app_data_dir;  // where automatic attempts are remembered
};
std::expected<std::shared_ptr<Updater>, std::string> updater_from_environment(const UpdaterSetup& setup);

}  // namespace pmx::update
