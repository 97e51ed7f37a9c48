#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace pmx {
namespace {

TEST(LossyUtf8, KeepsValidTextAndReplacesEachInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain/录音.wav", "plain/录音.wav"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe5\xbd", r},                          // truncated three-byte sequence: one replacement
      {"\xc0\xaf", r + r},                      // overlong form: each byte on its own
      {"\xed\xa0\x80", r + r + r},              // surrogate half
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // four-byte character kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(TrimUnicode, DropsWhiteSpaceOfEveryKindAndStopsAtBadBytes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n", ""},
      {"\u3000\u00a0abc\u2029 ", "abc"},  // ideographic space, no-break space, paragraph separator
      {"a b", "a b"},                      // inner spaces stay
      {"\xff a \xff", "\xff a \xff"},    // an invalid byte ends the trim at either side
      {"\u200b\u4f60\u200b", "\u200b\u4f60\u200b"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pmx
