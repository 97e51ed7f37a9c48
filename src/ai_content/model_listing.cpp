/*
 * Fetches a provider's model ids and turns them into a sorted list of ModelConfig. list_models
 * sends one GET with the key as bearer token and lets the body through after a 2xx status;
 * parse_response then reads the JSON through the two Traits below, trims the ids and drops
 * repeats. Failures come back as a ByokError, chosen by status or by the step that failed.
 */
#include "ai_content/model_listing.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "net/http_client.hpp"

namespace pmx::ai_content {
namespace {

struct ListedModel {
  std::string id;
};
struct ModelsResponse {
  std::vector<ListedModel> data;
};

constexpr std::size_t kMaxBody = std::size_t{8} << 20;

// Strips ASCII white space; a string of nothing else gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace
}  // namespace pmx::ai_content

namespace pmx::json {
template <>
struct Traits<ai_content::ListedModel> {
  static Read<ai_content::ListedModel> read(const Json& v) {
    ai_content::ListedModel out;
    RecordReader r(v, "ListedModel");
    r.required("id", out.id);
    return r.finish(std::move(out));
  }
};
template <>
struct Traits<ai_content::ModelsResponse> {
  static Read<ai_content::ModelsResponse> read(const Json& v) {
    ai_content::ModelsResponse out;
    // Refuses a bare array or any other non-object before its fields are looked at.
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct ModelsResponse"));
    RecordReader r(v, "ModelsResponse");
    r.required("data", out.data);
    return r.finish(std::move(out));
  }
};
}  // namespace pmx::json

namespace pmx::ai_content::model_listing {

std::expected<std::vector<ModelConfig>, ByokError> parse_response(std::string_view body) {
  auto reply = json::read_text<ModelsResponse>(body);
  if (!reply) return std::unexpected(ByokError(ByokKind::Protocol));
  std::vector<ModelConfig> models;
  // std::less<> lets a string_view be looked up without making a string of it.
  std::set<std::string, std::less<>> seen;
  for (const auto& listed : reply->data) {
    const std::string_view id = trim(listed.id);
    if (id.empty() || seen.contains(id)) continue;
    seen.emplace(id);
    // The listing is read for nothing but the id, so the id fills both fields.
    models.push_back({std::string(id), std::string(id)});
  }
  // Byte order, so upper case comes first: "Zeta" stands before "alpha".
  std::stable_sort(models.begin(), models.end(), [](const ModelConfig& a, const ModelConfig& b) { return a.id < b.id; });
  return models;
}

std::expected<std::vector<ModelConfig>, ByokError> list_models(std::string_view base_url, std::string_view api_key,
                                                               std::stop_token stop,
                                                               std::chrono::milliseconds timeout) {
  // A key that cannot stand in a header is refused before a client is made.
  if (!net::is_valid_header_value(api_key)) return std::unexpected(ByokError(ByokKind::InvalidConfig));
  net::HttpClientConfig config;
  // Keeps the key with the given address: a redirect does not carry it to another one.
  config.redirects = net::RedirectPolicy::None;
  config.total_timeout = timeout;
  auto client = net::HttpClient::create(std::move(config));
  if (!client) return std::unexpected(ByokError(ByokKind::Network));

  net::HttpRequest request;
  request.url = std::string(base_url) + "/models";
  request.headers.push_back({"Authorization", "Bearer " + std::string(api_key), true});
  // Stays 0 unless on_head turns the answer down. It is looked at first when perform fails,
  // because stopping in on_head can surface as a failure too: a 401 has to come out as a status
  // error and not as Network.
  long refused_status = 0;
  net::PerformOptions options;
  options.max_body = kMaxBody;
  options.on_head = [&](long status, const std::vector<net::Header>&) {
    if (status >= 200 && status <= 299) return true;
    refused_status = status;  // a failed answer's body is never read
    return false;
  };
  auto reply = (*client)->perform(request, options, stop);
  if (!reply) {
    if (refused_status != 0) return std::unexpected(byok_status_error(refused_status));
    // A reply past 8 MiB did arrive over a working connection, hence Protocol and not Network.
    if (reply.error().kind == net::FailureKind::BodyTooLarge) return std::unexpected(ByokError(ByokKind::Protocol));
    return std::unexpected(
        ByokError(reply.error().kind == net::FailureKind::Timeout ? ByokKind::Timeout : ByokKind::Network));
  }
  if (reply->status < 200 || reply->status > 299) return std::unexpected(byok_status_error(reply->status));
  return parse_response(reply->body);
}

}  // namespace pmx::ai_content::model_listing
