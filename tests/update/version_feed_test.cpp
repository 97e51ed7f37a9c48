// Version order and the feed document's forms.
#include <gtest/gtest.h>

#include "update/feed.hpp"
#include "update/version.hpp"

namespace pmx::update {
namespace {

// The list favours places where comparing text would go wrong: numeric parts compare as numbers,
// so beta.2 is below beta.11 and 0.5.2 below 0.10.0. A prerelease ranks under its own release,
// which puts 0.5.1-rc.1 before 0.5.1.
TEST(Version, OrdersBySemanticVersioning) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.5.0", "0.5.1-alpha", "0.5.1-alpha.1", "0.5.1-alpha.beta", "0.5.1-beta.2",
                           "0.5.1-beta.11", "0.5.1-rc.1", "0.5.1", "0.5.2", "0.10.0", "1.0.0"};
  // Stopping at i + 1 keeps the right-hand entry in range, so the eleven entries give ten
  // neighbouring pairs.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = Version::parse(ordered[i]);
    auto b = Version::parse(ordered[i + 1]);
    // An ASSERT ends the test here, so the comparison below never dereferences a failed parse.
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata takes no part in equality, and text() drops it while keeping the prerelease
  // part.
  EXPECT_EQ(*Version::parse("0.5.1+build.7"), *Version::parse("0.5.1"));
  EXPECT_EQ(Version::parse("1.2.3-rc.1+x")->text(), "1.2.3-rc.1");
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  // Leading zeros are refused both in the core (01.2.3) and in a numeric prerelease part
  // (1.2.3-01). A trailing "-" or "+" must be followed by something.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

TEST(Feed, PrefersTheDebianKeyThenThePlainOne) {
  auto both = parse_feed(R"({"version":"0.5.2","notes":"n","pub_date":"2026-03-01T10:00:00Z","platforms":{
      "linux-x86_64":{"url":"https://x/plain","signature":"p"},
      "linux-x86_64-deb":{"url":"https://x/deb","signature":"d"}}})");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->url, "https://x/deb");
  EXPECT_EQ(both->notes, "n");
  // With no Debian key present, the lookup falls back to the plain one; notes and pub_date may be
  // left out.
  auto plain = parse_feed(R"({"version":"0.5.2","platforms":{"linux-x86_64":{"url":"https://x/plain","signature":"p"}}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "https://x/plain");
  // A feed without platforms may carry url and signature at the top level. This pub_date also
  // shows that a fraction and a numeric offset are accepted.
  auto top = parse_feed(R"({"version":"0.5.2","url":"https://x/top","signature":"t","pub_date":"2026-03-01T10:00:00.5+08:00"})");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->signature, "t");
}

TEST(Feed, TakesTheEntryOfTheProgramsDebianReleaseFirst) {
  const std::string feed = R"({"version":"0.5.2","platforms":{
      "linux-x86_64-deb":{"url":"https://x/deb12","signature":"a"},
      "linux-x86_64-deb12":{"url":"https://x/deb12","signature":"a"},
      "linux-x86_64-deb13":{"url":"https://x/deb13","signature":"b"}}})";
  EXPECT_EQ(parse_feed(feed, "deb13")->url, "https://x/deb13");
  EXPECT_EQ(parse_feed(feed, "deb12")->url, "https://x/deb12");
  EXPECT_EQ(parse_feed(feed)->url, "https://x/deb12");
  // An older feed without release entries still answers; the updater then checks the file's release.
  EXPECT_EQ(parse_feed(R"({"version":"0.5.2","platforms":{"linux-x86_64-deb":{"url":"https://x/old","signature":"a"}}})", "deb13")->url,
            "https://x/old");
  // The error names the keys tried, from the most specific to the plainest, so the expected text
  // depends on the lookup order.
  auto none = parse_feed(R"({"version":"0.5.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "deb13");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("linux-x86_64-deb13, linux-x86_64-deb, linux-x86_64"), std::string::npos);
}

TEST(Feed, RefusesOtherForms) {
  auto neither = parse_feed(R"({"version":"0.5.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().find("linux-x86_64-deb"), std::string::npos);
  EXPECT_NE(neither.error().find("linux-x86_64"), std::string::npos);
  // Among the refusals, a repeated version key is an error instead of one value winning, and a url
  // without a signature fails at the top level and inside a platform entry alike.
  for (const char* bad : {
           R"([])",
           R"({"notes":"x"})",
           R"({"version":"latest","url":"u","signature":"s"})",
           R"({"version":"0.5.2"})",
           R"({"version":"0.5.2","url":"u"})",
           R"({"version":502,"url":"u","signature":"s"})",
           R"({"version":"0.5.2","pub_date":"yesterday","url":"u","signature":"s"})",
           R"({"version":"0.5.2","platforms":{"linux-x86_64":{"url":"u"}}})",
           R"({"version":"0.5.2","version":"0.5.3","url":"u","signature":"s"})",
           "not json",
       })
    EXPECT_FALSE(parse_feed(bad)) << bad;
}

}  // namespace
}  // namespace pmx::update

#include "common/paths.hpp"

namespace pmx::update {
namespace {

// Linux appends " (deleted)" to the /proc/self/exe target once the running file has been replaced.
// Only a suffix is cut, so the same words in the middle of a path stay.
TEST(Restart, StartsTheInstalledFileNotTheReplacedOne) {
  EXPECT_EQ(paths::installed_program_path("/usr/bin/pelmarotix (deleted)"), "/usr/bin/pelmarotix");
  EXPECT_EQ(paths::installed_program_path("/usr/bin/pelmarotix"), "/usr/bin/pelmarotix");
  EXPECT_EQ(paths::installed_program_path("/opt/a (deleted) b"), "/opt/a (deleted) b");
}

}  // namespace
}  // namespace pmx::update
