/*
 * Checks that notification text is escaped for servers that read markup and passed on unchanged to
 * the others.
 */
#include "shell/notification_body.hpp"

#include <gtest/gtest.h>

namespace pmx::shell {
namespace {

TEST(NotificationBody, EscapedOnlyForServersThatReadMarkup) {
  struct Case {
    std::string text;
    std::string for_markup;
  };
  // The last text already contains an entity: its ampersand is escaped again, so the user sees
  // exactly what was written.
  const Case cases[] = {
      {"3 files", "3 files"},
      {"<a href=\"https://x.test\">会议.mp3</a>", "&lt;a href=&quot;https://x.test&quot;&gt;会议.mp3&lt;/a&gt;"},
      {"<b>bold</b> & <img src='file:///etc/passwd'>", "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=&#39;file:///etc/passwd&#39;&gt;"},
      {"&amp; stays visible", "&amp;amp; stays visible"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_body(c.text, true), c.for_markup) << c.text;
    EXPECT_EQ(notification_body(c.text, false), c.text) << c.text;
  }
}

}  // namespace
}  // namespace pmx::shell
