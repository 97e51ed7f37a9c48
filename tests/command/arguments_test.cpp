// The argument reader shared by commands and platform operations: absent,
// null and a non-object give no value; a present member is read strictly.
#include "command/arguments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pmx::command {
namespace {

TEST(Arguments, AbsentOrNullGiveNoValueAndAWrongTypeFails) {
  struct Case {
    const char* args;
    std::optional<int> value;
    bool fails = false;
  };
  const Case cases[] = {
      {R"({"code":3})", 3},
      {R"({"code":null})", std::nullopt},
      {R"({"other":3})", std::nullopt},
      {R"([3])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"code":"3"})", std::nullopt, true},
      {R"({"code":3.5})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Json json = Json::parse(c.args);
    const auto read = Arguments(json).optional<int>("code");
    ASSERT_EQ(read.has_value(), !c.fails);
    if (read) EXPECT_EQ(*read, c.value);
    else EXPECT_FALSE(read.error().empty());
  }
}

}  // namespace
}  // namespace pmx::command
