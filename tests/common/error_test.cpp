/*
 * Checks how module errors look from outside: the code and message that go over the wire, the
 * debug text, and the cause that goes to the log. WrappingError and the two traits structs are
 * small error types made for the tests; each is turned into an AppError or asked directly.
 * LogCapture collects what SystemError writes, so a test can show that a cause reaches the log and
 * stays out of the JSON.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace pmx {
namespace {

// A module error that passes another module's error through unchanged.
class WrappingError : public ErrorCode {
 public:
  // Takes ownership. The inner error must not be null, since the methods below dereference it
  // without a check.
  explicit WrappingError(std::unique_ptr<ErrorCode> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return "Wrapped(" + inner_->debug() + ")"; }
  std::string message() const override { return inner_->message(); }
  std::string_view code() const override { return inner_->code(); }

 private:
  std::unique_ptr<ErrorCode> inner_;
};

// Supplies each kind's debug name, wire code and message through a function, where TableTraits
// below uses a constexpr table. KindError accepts either form.
struct SampleTraits {
  enum class Kind { Denied, Failed };
  static ErrorInfo info(Kind k) {
    return k == Kind::Denied ? ErrorInfo{"Denied", "402003", "登录已失效"} : ErrorInfo{"Failed", "403900", "失败"};
  }
};
using SampleError = KindError<SampleTraits>;

TEST(AppError, SystemErrorsSerialiseWithoutTheirCause) {
  test::LogCapture logs;
  AppError file = SystemError::file(std::make_error_code(std::errc::no_space_on_device));
  AppError internal = SystemError::internal("worker panicked");
  EXPECT_EQ(file.wire_text(), R"({"code":"400001","message":"文件读写失败"})");
  EXPECT_EQ(internal.wire_text(), R"({"code":"400900","message":"系统内部错误"})");

  const auto messages = logs.messages();
  // Both errors have also been serialised by now, so a count of two shows that wire_text() adds no
  // record of its own.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "[system][error] file source=" + std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(messages[1], "[system][error] internal source=worker panicked");
  EXPECT_EQ(logs.records()[0].level, log::Level::Error);
  EXPECT_EQ(logs.records()[0].target, "pelmarotix_lib::error");
  EXPECT_EQ(SystemError::internal("say \"hi\"").debug(), R"(Internal { source: "say \"hi\"" })");
}

TEST(AppError, WrappedErrorPassesCodeAndTextThrough) {
  AppError e = WrappingError(std::make_unique<SampleError>(SampleError::Kind::Denied));
  EXPECT_EQ(e.code(), "402003");
  EXPECT_EQ(e.message(), "登录已失效");
  const auto wire = e.to_json();
  // Exactly two keys, so a cause added to the JSON as a third would fail here.
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire.begin().key(), "code");
  EXPECT_TRUE(wire["code"].is_string());
}

TEST(AppError, KindErrorKeepsDetailOutOfTheMessage) {
  SampleError e(SampleError::Kind::Failed, "disk on fire");
  EXPECT_EQ(e.message(), "失败");
  EXPECT_EQ(e.source().value(), "disk on fire");
  EXPECT_EQ(e.debug(), "Failed { detail: \"disk on fire\" }");
  // The raw string expects a backslash before each quote and a backslash with an n for the line
  // break, so the debug text stays on one line.
  EXPECT_EQ(SampleError(SampleError::Kind::Failed, "say \"hi\"\n").debug(), R"(Failed { detail: "say \"hi\"\n" })");
  EXPECT_EQ(AppError(std::move(e)).wire_text(), R"({"code":"403900","message":"失败"})");
}

// The optional fourth column decides how a detail is shown: nothing gives a field called detail, a
// name gives that field, and kWrapped prints the carried error in brackets.
struct TableTraits {
  enum class Kind { Plain, Named, Wrapper };
  static constexpr auto kTable = error_table<Kind>({
      {Kind::Plain, {"Plain", "404001", "普通"}},
      {Kind::Named, {"Named", "404002", "有编号", "task_id"}},
      {Kind::Wrapper, {"Wrapper", "404900", "包装", kWrapped}},
  });
};
using TableError = KindError<TableTraits>;

TEST(AppError, TableErrorsShowTheirFieldOrTheErrorTheyCarry) {
  using K = TableTraits::Kind;
  const auto inner = std::make_shared<const TableError>(K::Plain, "x");
  struct Case {
    TableError error;
    std::string_view debug;
    std::string_view code;
    std::optional<std::string> source;
  };
  // The last two rows show the wrapper rule: alone it answers with its own 404900, but with an
  // inner error it hands on that error's 404001 and its source "x".
  const Case cases[] = {
      {TableError(K::Plain), "Plain", "404001", std::nullopt},
      {TableError(K::Plain, "x"), R"(Plain { detail: "x" })", "404001", "x"},
      {TableError(K::Named), R"(Named { task_id: "" })", "404002", std::nullopt},
      // An id is not a cause.
      {TableError(K::Named, "t-1"), R"(Named { task_id: "t-1" })", "404002", std::nullopt},
      {TableError(K::Wrapper), "Wrapper()", "404900", std::nullopt},
      {TableError(K::Wrapper, inner), R"(Wrapper(Plain { detail: "x" }))", "404001", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.debug));
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.source(), c.source);
  }
  EXPECT_EQ(TableError(K::Wrapper, inner).message(), "普通");
}

TEST(AppError, ConstructorsStillReturnWhenLoggingIsOff) {
  test::LogCapture logs;
  log::set_enabled(false);
  AppError e = SystemError::internal("quiet");
  // Switched back on before the checks, because the switch is not bound to this test's scope and
  // later tests need their records.
  log::set_enabled(true);
  EXPECT_EQ(e.code(), "400900");
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace pmx
