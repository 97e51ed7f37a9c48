/*
 * Builds service and transport errors and supplies their texts. A cause has two spellings:
 * transport_cause_name gives the lower-case one that the client's log line uses, and cause_variant
 * gives the one shown by debug(). The service code is trimmed before it is tested or stored, so
 * surrounding white space cannot change the kind of error.
 */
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

ApiClientError ApiClientError::server(std::string_view code, std::optional<std::string> message) {
  const std::string_view trimmed = text::trim(code);
  // The message is dropped here: the caller sees the same error as for HTTP status 401.
  if (trimmed == "110003" || trimmed == "120003") return unauthorized();
  ApiClientError error(Kind::Server);
  error.code_ = std::string(trimmed);
  error.message_ = message.value_or(std::string());
  return error;
}

ApiClientError ApiClientError::transport(std::string detail, TransportCause cause) {
  ApiClientError error(Kind::Transport, std::move(detail));
  // cause_ starts as Request, so the cause says something only on Transport errors.
  error.cause_ = cause;
  return error;
}

std::string ApiClientError::debug() const {
  switch (kind()) {
    case Kind::Server: return fmt::format("Server {{ code: {}, message: {} }}", debug_quoted(code_), debug_quoted(message_));
    case Kind::Transport:
      return fmt::format("Transport {{ detail: {}, cause: {} }}", debug_quoted(detail()), cause_variant(cause_));
    // Unauthorized and Decode add no fields in this class, so the base class describes them.
    default: return KindError::debug();
  }
}

}  // namespace pmx::auth
