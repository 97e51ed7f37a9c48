#include "update/updater.hpp"

#include "common/log.hpp"
#include "net/http_client.hpp"
#include "update/minisign.hpp"
#include "update/package_check.hpp"

namespace pmx::update {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::update";

bool is_loopback_http(std::string_view url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/") || url.starts_with("http://localhost:") ||
         url.starts_with("http://localhost/");
}

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> Updater::create(UpdaterConfig config) {
  net::HttpClientConfig http;
  http.user_agent = config.user_agent;
  http.connect_timeout = std::chrono::seconds(30);
  http.idle_timeout = std::chrono::seconds(60);
  http.redirects = config.allow_loopback_http ? net::RedirectPolicy::Follow : net::RedirectPolicy::HttpsOnly;
  http.receive_buffer = 512 * 1024;
  auto client = net::HttpClient::create(std::move(http));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<Updater>(new Updater(std::move(config), std::move(*client)));
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<net::HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)) {}

std::expected<void, std::string> Updater::check_address(const std::string& url) const {
  if (url.starts_with("https://")) return {};
  if (config_.allow_loopback_http && is_loopback_http(url)) return {};
  return std::unexpected("the update address must use https: " + url);
}

std::expected<std::optional<Release>, std::string> Updater::check(std::stop_token stop) const {
  if (auto ok = check_address(config_.endpoint); !ok) return std::unexpected(ok.error());
  net::PerformOptions options;
  options.max_body = 1 << 20;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto answer = client_->perform(net::HttpRequest{.method = "GET", .url = config_.endpoint}, options, stop);
  if (!answer) {
    log::warn(kTarget, "[update][check] fetch_failed error={}", answer.error().text);
    return std::unexpected(std::string(kFetchFailed));
  }
  if (answer->status == 204) return std::optional<Release>{};
  if (answer->status < 200 || answer->status >= 300) {
    log::warn(kTarget, "[update][check] fetch_failed status={}", answer->status);
    return std::unexpected(std::string(kFetchFailed));
  }
  auto release = parse_feed(answer->body);
  if (!release) return std::unexpected(release.error());
  if (!(release->version > config_.current)) return std::optional<Release>{};
  log::info(kTarget, "[update][check] available version={}", release->version_text);
  return std::optional<Release>(std::move(*release));
}

std::expected<DownloadedFile, std::string> Updater::download_verified(const Release& release, const DownloadEvents& events,
                                                                      std::stop_token stop) const {
  if (auto ok = check_address(release.url); !ok) return std::unexpected(ok.error());
  auto key = parse_public_key(config_.public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  auto file = download(*client_, release.url, config_.download_parent, events, stop);
  if (!file) return std::unexpected(file.error());
  if (auto ok = verify_file(*key, *signature, file->path()); !ok) return std::unexpected(ok.error());
  if (auto ok = check_deb_file(file->path()); !ok) return std::unexpected(ok.error());
  return file;
}

std::expected<void, std::string> Updater::download_and_install(const Release& release, const DownloadEvents& events,
                                                               std::stop_token stop) const {
  auto file = download_verified(release, events, stop);
  if (!file) {
    log::warn(kTarget, "[update][install] refused error={}", file.error());
    return std::unexpected(file.error());
  }
  if (auto ok = install_deb(config_.tools, file->path()); !ok) {
    log::warn(kTarget, "[update][install] failed error={}", ok.error());
    return ok;
  }
  log::info(kTarget, "[update][install] installed version={}", release.version_text);
  return {};
}

}  // namespace pmx::update
