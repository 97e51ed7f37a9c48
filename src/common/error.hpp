#pragma once
// The error model shared by every module: each module's error implements
// ErrorCode (a constant six-digit code and a Chinese user message); commands
// fail with AppError, which wraps exactly one module error.
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pmx {

using Json = nlohmann::ordered_json;

class ErrorCode {
 public:
  virtual ~ErrorCode() = default;
  // Variant name and fields, for logs only.
  virtual std::string debug() const = 0;
  // The user message; never contains the cause.
  virtual std::string message() const = 0;
  // The underlying cause's display text, if any.
  virtual std::optional<std::string> source() const { return std::nullopt; }
  // Exactly six decimal digits, a constant of the program.
  virtual std::string_view code() const = 0;
};

// A text as it appears in debug forms: in double quotes, with quotes,
// backslashes and line controls escaped.
std::string debug_quoted(std::string_view text);

// What a module error variant is: its name, code and user message.
struct ErrorInfo {
  std::string_view variant;
  std::string_view code;
  std::string_view message;
};

// A module error made of a closed set of kinds plus a detail that reaches only
// the log. Traits supplies `enum class Kind` and `static ErrorInfo info(Kind)`.
template <class Traits>
class KindError : public ErrorCode {
 public:
  using Kind = typename Traits::Kind;
  explicit KindError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  std::string debug() const override {
    const auto info = Traits::info(kind_);
    std::string out(info.variant);
    if (!detail_.empty()) out += " { detail: " + debug_quoted(detail_) + " }";
    return out;
  }
  std::string message() const override { return std::string(Traits::info(kind_).message); }
  std::optional<std::string> source() const override {
    if (detail_.empty()) return std::nullopt;
    return detail_;
  }
  std::string_view code() const override { return Traits::info(kind_).code; }

 private:
  Kind kind_;
  std::string detail_;
};

// The error of every command: owns one module error, movable, never copied.
class AppError {
 public:
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, ErrorCode>
  AppError(E&& error)  // NOLINT: implicit by design, like `?` at a command boundary
      : inner_(std::make_unique<std::remove_cvref_t<E>>(std::forward<E>(error))) {}
  explicit AppError(std::unique_ptr<ErrorCode> inner) : inner_(std::move(inner)) {}

  AppError(AppError&&) noexcept = default;
  AppError& operator=(AppError&&) noexcept = default;

  std::string_view code() const { return inner_->code(); }
  std::string message() const { return inner_->message(); }
  const ErrorCode& inner() const { return *inner_; }

  // {"code","message"}, in this order, code always a string.
  Json to_json() const;
  std::string wire_text() const;

 private:
  std::unique_ptr<ErrorCode> inner_;
};

// The fallback for failures that belong to no module. The constructors log the
// cause at error level; the user message never carries it.
class SystemError : public ErrorCode {
 public:
  enum class Kind { File, Internal };

  static SystemError file(const std::error_code& cause);
  static SystemError file(std::string_view cause);
  static SystemError internal(std::string_view cause);

  Kind kind() const { return kind_; }
  std::string debug() const override;
  std::string message() const override;
  std::optional<std::string> source() const override { return source_; }
  std::string_view code() const override;

 private:
  SystemError(Kind kind, std::string source) : kind_(kind), source_(std::move(source)) {}
  Kind kind_;
  std::string source_;
};

}  // namespace pmx
