#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace pmx {
namespace {

std::string written(std::string_view text) {
  std::string out = "\"";
  append_json_string_body(out, text);
  out += '"';
  return out;
}

// Answers are spliced from these bodies and from the library's own text, so
// both must agree to the byte.
TEST(JsonStringBody, WritesWhatTheJsonLibraryWrites) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash / del \x7f",
      every_control,
      "中文的一段话\n第二行\t制表",
      "emoji \xf0\x9f\x98\x80 and \xe2\x80\xa8 line separator",
      std::string("nul \0 inside", 12),
      "trailing backslash \\",
  };
  for (const auto& text : cases) EXPECT_EQ(written(text), nlohmann::ordered_json(text).dump()) << text;
}

TEST(JsonStringBody, InvalidBytesBecomeReplacementCharacters) {
  const std::string cases[] = {"a\xff" "b", "\xe5\xbd", "\xc0\xaf\"", "\xed\xa0\x80\n", "ok \xf0\x9f\x98"};
  for (const auto& text : cases) EXPECT_EQ(written(text), nlohmann::ordered_json(lossy_utf8(text)).dump()) << text;
}

}  // namespace
}  // namespace pmx
