#pragma once
// The error model shared by every module: each module's error implements
// ErrorCode (a constant six-digit code and a Chinese user message); commands
// fail with AppError, which wraps exactly one module error.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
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

// What a module error variant is: its name, code and user message, and the
// field its debug form shows.
struct ErrorInfo {
  std::string_view variant;
  std::string_view code;
  std::string_view message;
  // Named (`detail`, `task_id`): shown always, as ` { task_id: "…" }`.
  // Empty: a detail is shown as `detail`, and only when one is set.
  // kWrapped: the variant carries another module's error, shown in
  // parentheses, whose code, message and cause it passes on.
  std::string_view field = {};
};

inline constexpr std::string_view kWrapped = "()";

template <class Kind>
struct ErrorRow {
  Kind kind;
  ErrorInfo info;
};

// A module's errors as data: one row per kind, in the order of the enum, which
// is checked when the table is built so that a kind indexes its row.
template <class Kind, std::size_t N>
struct ErrorTable {
  std::array<ErrorRow<Kind>, N> rows;

  constexpr const ErrorInfo& operator[](Kind kind) const { return rows[static_cast<std::size_t>(kind)].info; }
};

template <class Kind, std::size_t N>
consteval ErrorTable<Kind, N> error_table(const ErrorRow<Kind> (&rows)[N]) {
  ErrorTable<Kind, N> table{};
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) throw "error table rows must follow the enum order";
    table.rows[i] = rows[i];
  }
  return table;
}

// The debug form every module error shares: the variant, then its field or
// its wrapped error (see ErrorInfo::field).
std::string error_debug(const ErrorInfo& info, std::string_view detail, const ErrorCode* inner);

// A module error made of a closed set of kinds plus a detail that reaches only
// the log, or another module's error it carries. Traits supplies
// `enum class Kind` and either `static constexpr ErrorTable kTable` or
// `static ErrorInfo info(Kind)`.
template <class Traits>
class KindError : public ErrorCode {
 public:
  using Kind = typename Traits::Kind;
  explicit KindError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  KindError(Kind kind, std::shared_ptr<const ErrorCode> inner) : kind_(kind), inner_(std::move(inner)) {}

  static constexpr ErrorInfo info(Kind kind) {
    if constexpr (requires { Traits::kTable; }) {
      return Traits::kTable[kind];
    } else {
      return Traits::info(kind);
    }
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The wrapped error, if this variant carries one.
  const ErrorCode* inner() const { return inner_.get(); }

  std::string debug() const override { return error_debug(info(kind_), detail_, inner_.get()); }
  std::string message() const override {
    if (inner_) return inner_->message();
    return std::string(info(kind_).message);
  }
  // The wrapped error's cause, or the detail unless the field is an id.
  std::optional<std::string> source() const override {
    if (inner_) return inner_->source();
    const std::string_view field = info(kind_).field;
    if (detail_.empty() || (!field.empty() && field != "detail")) return std::nullopt;
    return detail_;
  }
  std::string_view code() const override {
    if (inner_) return inner_->code();
    return info(kind_).code;
  }

 private:
  Kind kind_;
  std::string detail_;
  std::shared_ptr<const ErrorCode> inner_;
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
