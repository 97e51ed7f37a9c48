#pragma once
// The error of every request to the maker's online services: four kinds with
// the codes of group 401. Details, service codes and messages reach only logs,
// usage events and the account error mapping, never the user message.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pmx::auth {

// Why a request did not get a usable answer, as logs and usage events name it.
enum class TransportCause { Dns, Connect, Tls, Request, Timeout, Body, HttpStatus, Init };

// "dns", "connect", "tls", "request", "timeout", "body", "http_status", "init".
std::string_view transport_cause_name(TransportCause cause);

struct ApiClientErrorTraits {
  enum class Kind { Unauthorized, Server, Transport, Decode };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::Unauthorized, {"Unauthorized", "401001", "登录已失效，请重新登录"}},
      {Kind::Server, {"Server", "401002", "服务暂时不可用，请稍后重试"}},
      {Kind::Transport, {"Transport", "401003", "无法连接服务器，请检查网络后重试", "detail"}},
      {Kind::Decode, {"Decode", "401004", "服务器响应异常，请稍后重试", "detail"}},
  });
};

class ApiClientError : public KindError<ApiClientErrorTraits> {
 public:
  using KindError::KindError;

  static ApiClientError unauthorized() { return ApiClientError(Kind::Unauthorized); }
  // The service's own failure: the code is trimmed; "110003" and "120003"
  // mean the access token was rejected and give Unauthorized.
  static ApiClientError server(std::string_view code, std::optional<std::string> message = std::nullopt);
  static ApiClientError transport(std::string detail, TransportCause cause);
  static ApiClientError decode(std::string detail) { return ApiClientError(Kind::Decode, std::move(detail)); }

  // Server only: the trimmed service code and its message (empty when none).
  const std::string& server_code() const { return code_; }
  const std::string& server_message() const { return message_; }
  // detail(): Transport and Decode only.
  TransportCause cause() const { return cause_; }

  // Server shows its code and message, Transport its detail and cause.
  std::string debug() const override;

 private:
  std::string code_;
  std::string message_;
  TransportCause cause_ = TransportCause::Request;
};

}  // namespace pmx::auth
