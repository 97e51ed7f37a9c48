#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/log_text.hpp"

namespace pmx {

namespace {

// What one quoted field of a debug form shows at most, escapes included: a
// debug form holds a few fields and is logged whole, so each must fit well
// within a record; a record cut again would lose the field's own note of
// what it left out.
constexpr std::size_t kMaxQuotedBytes = 16 * 1024;

std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size();
  for (const char c : text) size += c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
  return size;
}

// The count in thousands ("983,040"): the record is redacted again when it
// is written, and a bare run of six digits would be taken for a code.
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  // What the sender wrote is redacted before it is escaped: the escapes would
  // hide its blanks and quotes from the logger's redaction. A text full of
  // quotes doubles when escaped; it is then redacted once more, on as much of
  // it as its escapes leave room for.
  auto redacted = log::redact_prefix(text, kMaxQuotedBytes, {.value = true});
  if (const auto escaped = escaped_size(redacted.text); escaped > kMaxQuotedBytes)
    redacted = log::redact_prefix(text, kMaxQuotedBytes * redacted.text.size() / escaped, {.value = true});
  std::string out = "\"";
  for (const char c : redacted.text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  if (redacted.consumed < text.size())
    out += fmt::format(" [\u2026 {} bytes left out]", grouped(text.size() - redacted.consumed));
  return out + "\"";
}

std::string error_debug(const ErrorInfo& info, std::string_view detail, const ErrorCode* inner) {
  std::string out(info.variant);
  if (info.field == kWrapped) return out + "(" + (inner ? inner->debug() : std::string()) + ")";
  if (!info.field.empty()) return out + " { " + std::string(info.field) + ": " + debug_quoted(detail) + " }";
  if (!detail.empty()) out += " { detail: " + debug_quoted(detail) + " }";
  return out;
}

Json AppError::to_json() const {
  Json out = Json::object();
  out["code"] = std::string(inner_->code());
  out["message"] = inner_->message();
  return out;
}

std::string AppError::wire_text() const { return to_json().dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::error";
}

SystemError SystemError::file(const std::error_code& cause) { return file(cause.message()); }

SystemError SystemError::file(std::string_view cause) {
  log::error(kTarget, "[system][error] file source={}", cause);
  return SystemError(Kind::File, std::string(cause));
}

SystemError SystemError::internal(std::string_view cause) {
  log::error(kTarget, "[system][error] internal source={}", cause);
  return SystemError(Kind::Internal, std::string(cause));
}

std::string SystemError::debug() const {
  return std::string(kind_ == Kind::File ? "File" : "Internal") + " { source: " + debug_quoted(source_) + " }";
}

std::string SystemError::message() const { return kind_ == Kind::File ? "文件读写失败" : "系统内部错误"; }

std::string_view SystemError::code() const { return kind_ == Kind::File ? "400001" : "400900"; }

}  // namespace pmx
