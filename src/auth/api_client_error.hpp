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

class ApiClientError : public ErrorCode {
 public:
  enum class Kind { Unauthorized, Server, Transport, Decode };

  static ApiClientError unauthorized();
  // The service's own failure: the code is trimmed; "110003" and "120003"
  // mean the access token was rejected and give Unauthorized.
  static ApiClientError server(std::string_view code, std::optional<std::string> message = std::nullopt);
  static ApiClientError transport(std::string detail, TransportCause cause);
  static ApiClientError decode(std::string detail);

  Kind kind() const { return kind_; }
  // Server only: the trimmed service code and its message (empty when none).
  const std::string& server_code() const { return code_; }
  const std::string& server_message() const { return message_; }
  // Transport and Decode only.
  const std::string& detail() const { return detail_; }
  TransportCause cause() const { return cause_; }

  std::string debug() const override;
  std::string message() const override;
  std::optional<std::string> source() const override;
  std::string_view code() const override;

 private:
  explicit ApiClientError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string code_;
  std::string message_;
  std::string detail_;
  TransportCause cause_ = TransportCause::Request;
};

}  // namespace pmx::auth
