/*
 * Checks how a user record passes between JSON text, memory and disk. The reading test parses
 * texts into the plain and the cached record, while the file test takes one repository through
 * missing, saved and damaged states, so its steps depend on their order. The last test pins the
 * text form of the time kept with a cached record.
 */
#include "user/user_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth/account_fixture.hpp"
#include "common/atomic_file.hpp"
#include "common/json_reader.hpp"

namespace pmx::user {
namespace {

TEST(UserInfoReading, StrictTypesPositionalFormsAndDuplicateKeys) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Level must be an integer that fits 64 signed bits: 3.0 fails, and so does 9223372036854775808,
  // one above the maximum. Unknown keys are ignored. The array form needs all ten slots, with
  // level sixth, even when the trailing ones are null.
  const std::vector<Case> cases = {
      {R"({"id":"u","level":3})", true},
      {R"({"id":"u","level":-1,"phone":null,"extra":[1]})", true},
      {R"({"id":"u","level":3.0})", false},
      {R"({"id":"u","level":"3"})", false},
      {R"({"id":"u","level":9223372036854775808})", false},
      {R"({"id":7,"level":3})", false},
      {R"({"level":3})", false},
      {R"({"id":"u"})", false},
      {R"({"id":"u","id":"v","level":3})", false},
      {R"(["u",null,null,null,null,3,null,null,null,null])", true},
      {R"(["u",null,null,null,null,3,null,null,null])", false},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<UserInfo>(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " " + read.error());
  }
  // The cached record adds an eleventh slot for the time, which may be neither null nor absent.
  EXPECT_TRUE(json::read_text<CachedUserInfo>(R"(["u",null,null,null,null,3,null,null,null,null,"2025-03-04T05:06:07Z"])"));
  EXPECT_FALSE(json::read_text<CachedUserInfo>(R"(["u",null,null,null,null,3,null,null,null,null])"));
  EXPECT_FALSE(json::read_text<CachedUserInfo>(R"({"id":"u","level":3})"));
}

TEST(UserInfoFile, IsWrittenAsTheFixtureOwnerOnlyAndReadBack) {
  test::ScratchDir dir{"account"};
  auto repository = *UserInfoRepository::create(dir.path());
  // A missing file is not an error: load succeeds with no record, and remove can be repeated.
  EXPECT_EQ(repository->load().value(), std::nullopt);
  EXPECT_TRUE(repository->remove());
  EXPECT_TRUE(repository->remove());

  CachedUserInfo record;
  record.info.id = "u-1";
  record.info.email = "a@b.c";
  record.info.nickname = "小明";
  record.info.level = -2;
  record.info.plan = "pro";
  record.cached_at = "2025-03-04T05:06:07.5Z";
  ASSERT_TRUE(repository->save(record));
  // The exact text matters here: key order, two-space indent, null for unset fields, unescaped
  // UTF-8 and no final newline.
  const std::string fixture =
      "{\n"
      "  \"id\": \"u-1\",\n"
      "  \"phone\": null,\n"
      "  \"email\": \"a@b.c\",\n"
      "  \"nickname\": \"小明\",\n"
      "  \"userType\": null,\n"
      "  \"level\": -2,\n"
      "  \"levelName\": null,\n"
      "  \"plan\": \"pro\",\n"
      "  \"expireAt\": null,\n"
      "  \"maxExpireAt\": null,\n"
      "  \"cachedAt\": \"2025-03-04T05:06:07.5Z\"\n"
      "}";
  EXPECT_EQ(fs::read_file(repository->path()).value(), fixture);
  struct stat st {};
  ASSERT_EQ(::stat(repository->path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(repository->load().value(), record);
  // ordered_json keeps keys in file order, so comparing the dumps checks their order too.
  EXPECT_EQ(to_json(record).dump(), nlohmann::ordered_json::parse(fixture).dump());

  // Unlike a missing file, one that exists but cannot be read as a cached record is an error. The
  // last text would pass as a plain UserInfo but lacks cachedAt.
  for (const std::string broken : {"", "{}", "{\"id\":\"u\",\"level\":1}"}) {
    ASSERT_TRUE(fs::write_file_atomic(repository->path(), broken, 0600));
    auto loaded = repository->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), "403004");
    EXPECT_TRUE(loaded.error().detail().starts_with("解析用户信息失败: ")) << loaded.error().detail();
  }
}

TEST(CachedAt, Rfc3339WithTheShortestFraction) {
  using namespace std::chrono;
  const auto base = sys_days(year(2025) / March / 4) + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(format_rfc3339(base).value(), "2025-03-04T05:06:07Z");
  EXPECT_EQ(format_rfc3339(base + milliseconds(500)).value(), "2025-03-04T05:06:07.5Z");
  // The cast is needed because the clock's own duration may be coarser than nanoseconds; all nine
  // digits survive only where it ticks in nanoseconds.
  EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(base + nanoseconds(123456789))).value(),
            "2025-03-04T05:06:07.123456789Z");
}

}  // namespace
}  // namespace pmx::user
