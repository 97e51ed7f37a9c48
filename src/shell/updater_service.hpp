#pragma once
// The updater's platform operations: "updater.check" holds an offered release
// under a handle, "updater.download_and_install" installs it with progress
// events, "resources.close" lets it go. Network and installation run on the
// blocking pool.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "shell/service_call.hpp"
#include "update/updater.hpp"

namespace pmx {
class Runtime;
}

namespace pmx::shell {

inline constexpr std::string_view kUpdateProgressEvent = "updater://download-progress";

class UpdaterService {
 public:
  using Emit = std::function<void(std::string_view event, const Json& payload)>;
  UpdaterService(std::shared_ptr<update::Updater> updater, std::shared_ptr<Runtime> runtime, Emit emit);

  static bool handles(std::string_view operation);
  void call(std::string_view operation, const Json& args, ServiceReply reply);

 private:
  void check(ServiceReply reply);
  void install(const Json& args, ServiceReply reply);
  void close(const Json& args, ServiceReply reply);

  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<Runtime> runtime_;
  Emit emit_;
  std::mutex mutex_;
  std::map<long, update::Release> held_;
  long next_rid_ = 1;
};

// The updater of this program: the configured feed and key, or the ones a
// test gives in PMX_UPDATE_ENDPOINT / PMX_UPDATE_PUBKEY (then plain http to
// 127.0.0.1 is allowed), and installer tools from PMX_UPDATE_TOOLS (JSON).
std::expected<std::shared_ptr<update::Updater>, std::string> updater_from_environment(const std::string& endpoint,
                                                                                      const std::string& pubkey,
                                                                                      const std::string& version);

}  // namespace pmx::shell
