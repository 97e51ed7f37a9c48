#include "auth/api_client_error.hpp"

#include <fmt/format.h>

#include "auth/text.hpp"

namespace pmx::auth {
namespace {

std::string_view cause_variant(TransportCause cause) {
  switch (cause) {
    case TransportCause::Dns: return "Dns";
    case TransportCause::Connect: return "Connect";
    case TransportCause::Tls: return "Tls";
    case TransportCause::Request: return "Request";
    case TransportCause::Timeout: return "Timeout";
    case TransportCause::Body: return "Body";
    case TransportCause::HttpStatus: return "HttpStatus";
    case TransportCause::Init: return "Init";
  }
  return "Request";
}

}  // namespace

std::string_view transport_cause_name(TransportCause cause) {
  switch (cause) {
    case TransportCause::Dns: return "dns";
    case TransportCause::Connect: return "connect";
    case TransportCause::Tls: return "tls";
    case TransportCause::Request: return "request";
    case TransportCause::Timeout: return "timeout";
    case TransportCause::Body: return "body";
    case TransportCause::HttpStatus: return "http_status";
    case TransportCause::Init: return "init";
  }
  return "request";
}

ApiClientError ApiClientError::unauthorized() { return ApiClientError(Kind::Unauthorized); }

ApiClientError ApiClientError::server(std::string_view code, std::optional<std::string> message) {
  const std::string_view trimmed = text::trim(code);
  if (trimmed == "110003" || trimmed == "120003") return unauthorized();
  ApiClientError error(Kind::Server);
  error.code_ = std::string(trimmed);
  error.message_ = message.value_or(std::string());
  return error;
}

ApiClientError ApiClientError::transport(std::string detail, TransportCause cause) {
  ApiClientError error(Kind::Transport);
  error.detail_ = std::move(detail);
  error.cause_ = cause;
  return error;
}

ApiClientError ApiClientError::decode(std::string detail) {
  ApiClientError error(Kind::Decode);
  error.detail_ = std::move(detail);
  return error;
}

std::string ApiClientError::debug() const {
  switch (kind_) {
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::Server: return fmt::format("Server {{ code: {}, message: {} }}", debug_quoted(code_), debug_quoted(message_));
    case Kind::Transport:
      return fmt::format("Transport {{ detail: {}, cause: {} }}", debug_quoted(detail_), cause_variant(cause_));
    case Kind::Decode: return fmt::format("Decode {{ detail: {} }}", debug_quoted(detail_));
  }
  return "Unauthorized";
}

std::string ApiClientError::message() const {
  switch (kind_) {
    case Kind::Unauthorized: return "登录已失效，请重新登录";
    case Kind::Server: return "服务暂时不可用，请稍后重试";
    case Kind::Transport: return "无法连接服务器，请检查网络后重试";
    case Kind::Decode: return "服务器响应异常，请稍后重试";
  }
  return {};
}

std::optional<std::string> ApiClientError::source() const {
  if (kind_ == Kind::Transport || kind_ == Kind::Decode) return detail_;
  return std::nullopt;
}

std::string_view ApiClientError::code() const {
  switch (kind_) {
    case Kind::Unauthorized: return "401001";
    case Kind::Server: return "401002";
    case Kind::Transport: return "401003";
    case Kind::Decode: return "401004";
  }
  return "401003";
}

}  // namespace pmx::auth
