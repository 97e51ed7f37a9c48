/*
 * Tests how model files are checked against the catalogue and how the results are cached beside
 * them. A check compares a file's size and modification time with its cache entry and hashes the
 * file only when they differ or when forced. The fixture copies one small model into a scratch
 * directory and counts hash reads through a hook, so a test can tell an answer from the cache from
 * a real hash. The last group covers the cache's text form on its own: what parsing accepts and
 * what is written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "model/files.hpp"
#include "model/model_test_support.hpp"
#include "model/verification.hpp"
#include "support/log_capture.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string read(const fs::path& path) { return files::read_all(path).value(); }

// Sets the time to the nanosecond, since the fingerprint holds both parts. A link would be changed
// itself and not its target.
void set_mtime(const fs::path& path, std::int64_t secs, long nanos) {
  const struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / model_.id;
    fs::create_directories(dir_);
    for (const CatalogFile& file : model_.files) fs::copy_file(fixture::catalog_files_dir() / model_.id / file.name, dir_ / file.name);
    log::set_min_level(log::Level::Debug);
    // The hook runs during hashing, so an unchanged count means that no file was read for its
    // digest.
    testing::set_hash_read_hook([this] { ++hash_reads_; });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to go before the fixture is destroyed.
    testing::set_hash_read_hook({});
    log::set_min_level(log::Level::Info);
  }
  const CatalogFile& file() const { return model_.files.front(); }
  fs::path path() const { return dir_ / file().name; }
  // Loads the cache from disk each time, so a test sees only what the previous check really saved.
  std::expected<bool, ModelError> check(bool force = false) {
    VerificationCache cache = VerificationCache::load(dir_);
    return check_file(dir_, file(), cache, force);
  }

  pmx::test::ScratchDir root_{"verify"};
  const CatalogModel& model_ = *fixture::test_catalog()->find_model("speech_fsmn_vad_zh-cn-16k-common-onnx").value();
  fs::path dir_;
  std::atomic<int> hash_reads_ = 0;
};

TEST_F(Verification, TrustsAnUntouchedFileAndRehashesATouchedOne) {
  ASSERT_TRUE(check().value());
  const int first = hash_reads_;
  EXPECT_GT(first, 0);
  ASSERT_TRUE(check().value());
  EXPECT_EQ(hash_reads_, first) << "cached file was hashed again";

  set_mtime(path(), 1'700'000'000, 123'456'789);
  ASSERT_TRUE(check().value());
  EXPECT_GT(hash_reads_, first);
  // The contents are the same, so the check passes again, and the entry now carries the new time
  // for the next check to match.
  const auto entry = VerificationCache::load(dir_).files.at(file().name);
  EXPECT_EQ(entry.fingerprint.secs, 1'700'000'000u);
  EXPECT_EQ(entry.fingerprint.nanos, 123'456'789u);
  EXPECT_EQ(entry.sha256, file().sha256);
}

TEST_F(Verification, ASameSizeSameTimeSwapPassesUnlessForced) {
  set_mtime(path(), 1'700'000'000, 5);
  ASSERT_TRUE(check().value());
  std::string other = read(path());
  other[0] = static_cast<char>(other[0] ^ 1);
  write(path(), other);
  set_mtime(path(), 1'700'000'000, 5);

  // Size and time are what the cache compares, so a swap that keeps both goes unseen. Only the
  // forced check reads the bytes; it finds the mismatch and drops the entry.
  EXPECT_TRUE(check(false).value());
  test::LogCapture capture;
  EXPECT_FALSE(check(true).value());
  EXPECT_TRUE(capture.contains("[model][validation] hash_mismatch file=" + path().string()));
  EXPECT_FALSE(VerificationCache::load(dir_).files.contains(file().name));
}

TEST_F(Verification, AFileAppendedWhileHashedChangedDuringCheck) {
  bool appended = false;
  testing::set_hash_read_hook([&] {
    if (appended) return;
    // Set before writing, so later reads of the same hash do not append again.
    appended = true;
    std::ofstream(path(), std::ios::binary | std::ios::app) << "more";
  });
  test::LogCapture capture;
  EXPECT_FALSE(check().value());
  EXPECT_TRUE(capture.contains("[model][validation] changed_during_check file=" + path().string()));
  // The file differs from its catalogue digest as well, but a change during the check is reported
  // as such and not as a corrupt file.
  EXPECT_FALSE(capture.contains("hash_mismatch"));
}

TEST_F(Verification, ASymbolicLinkIsAnError) {
  fs::rename(path(), root_ / "real");
  fs::create_symlink(root_ / "real", path());
  auto checked = check();
  // The bytes behind the link are right, yet the answer is an error and not false: false means a
  // missing or wrong file.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().code(), "411900");
  EXPECT_EQ(checked.error().detail(), "not a regular file: " + path().string());
}

TEST_F(Verification, MissingFilesDropTheirEntryAndTouchTheCacheOnlyThen) {
  ASSERT_TRUE(check().value());
  fs::remove(path());
  EXPECT_FALSE(check().value());
  EXPECT_FALSE(VerificationCache::load(dir_).files.contains(file().name));

  // The entry is already gone, so this second check has nothing to remove. An old time planted on
  // the cache file shows whether it was written again.
  set_mtime(dir_ / kVerifiedCacheName, 1'600'000'000, 0);
  EXPECT_FALSE(check().value());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / kVerifiedCacheName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << "cache rewritten without a change";
}

TEST_F(Verification, CheckModelStopsAtTheFirstBadFile) {
  ASSERT_GE(model_.files.size(), 2u);
  write(dir_ / model_.files[0].name, "x");
  const int before = hash_reads_;
  EXPECT_FALSE(check_model_files(root_.path(), model_, false).value());
  // The one-byte file is turned down without being hashed, so any hash read here would come from a
  // later file.
  EXPECT_EQ(hash_reads_, before) << "later files were looked at";
  // This model is not installed under the root at all; that must give an answer and not an error.
  EXPECT_TRUE(check_model_files(root_.path(), *fixture::test_catalog()->find_model("SenseVoiceSmall-onnx").value(), false)
                  .has_value());
}

TEST_F(Verification, AnUnwritableCacheOnlyLogs) {
  // A non-empty directory in the cache's place can be neither read nor replaced as a file. The
  // check must still give the right answer, here and on the second try.
  fs::create_directories(dir_ / kVerifiedCacheName / "inside");
  test::LogCapture capture;
  EXPECT_TRUE(check().value());
  EXPECT_TRUE(capture.contains("[model][validation] cache_write_failed detail="));
  EXPECT_TRUE(check().value());
}

TEST(VerificationCacheText, ReadingRules) {
  const std::string digest(64, 'a');
  // Builds one cache entry; extra goes inside the entry after the fingerprint, which is how the
  // cases add unknown or doubled members.
  const auto entry = [&](std::string_view sha, std::string_view extra = "") {
    return "{\"sha256\":\"" + std::string(sha) + "\",\"fingerprint\":{\"bytes\":3,\"modified\":{\"secs_since_epoch\":7,"
           "\"nanos_since_epoch\":9}}" + std::string(extra) + "}";
  };
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::size_t> files;  // nullopt: invalid
  };
  // A member the format knows may appear once only, while a doubled file name is allowed and
  // unknown members are skipped, doubled names inside them included. Nanoseconds must stay below
  // 1000000000, so that very value is refused.
  const std::vector<Case> cases{
      {"empty object", "{}", std::nullopt},
      {"not JSON", "files", std::nullopt},
      {"empty files", "{\"files\":{}}", 0},
      {"one file", "{\"files\":{\"a\":" + entry(digest) + "}}", 1},
      {"unknown members", "{\"v\":1,\"files\":{\"a\":" + entry(digest, ",\"x\":[1,{\"y\":2,\"y\":3}]") + "}}", 1},
      {"doubled sha256", "{\"files\":{\"a\":" + entry(digest, ",\"sha256\":\"b\"") + "}}", std::nullopt},
      {"doubled files", "{\"files\":{},\"files\":{}}", std::nullopt},
      {"doubled file name", "{\"files\":{\"a\":" + entry("1") + ",\"a\":" + entry("2") + "}}", 1},
      {"nanoseconds too large",
       "{\"files\":{\"a\":{\"sha256\":\"x\",\"fingerprint\":{\"bytes\":3,\"modified\":{\"secs_since_epoch\":7,"
       "\"nanos_since_epoch\":1000000000}}}}}",
       std::nullopt},
      {"missing fingerprint", "{\"files\":{\"a\":{\"sha256\":\"x\"}}}", std::nullopt},
      {"negative size",
       "{\"files\":{\"a\":{\"sha256\":\"x\",\"fingerprint\":{\"bytes\":-3,\"modified\":{\"secs_since_epoch\":7,"
       "\"nanos_since_epoch\":0}}}}}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cache = VerificationCache::parse(c.text);
    ASSERT_EQ(cache.has_value(), c.files.has_value()) << c.what;
    if (cache) {
      EXPECT_EQ(cache->files.size(), *c.files) << c.what;
    }
  }
  // Of two entries for one file the later wins. The digest "2" also shows that parsing does not
  // check the digest's length.
  EXPECT_EQ(VerificationCache::parse("{\"files\":{\"a\":" + entry("1") + ",\"a\":" + entry("2") + "}}")->files.at("a").sha256,
            "2");
}

TEST(VerificationCacheText, WritesCompactJsonInTheDocumentedOrder) {
  VerificationCache cache;
  cache.files["model.onnx"] = {std::string(64, 'f'), {12, 1'700'000'000, 42}};
  EXPECT_EQ(cache.to_text(),
            "{\"files\":{\"model.onnx\":{\"sha256\":\"" + std::string(64, 'f') +
                "\",\"fingerprint\":{\"bytes\":12,\"modified\":{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":42}}}}}");
  EXPECT_EQ(VerificationCache().to_text(), "{\"files\":{}}");
  // Reading the written text back must give the same fingerprint, so writer and parser agree on
  // the format.
  EXPECT_EQ(VerificationCache::parse(cache.to_text())->files.at("model.onnx").fingerprint,
            (Fingerprint{12, 1'700'000'000, 42}));
}

TEST_F(Verification, AnUpperCaseCachedDigestIsRehashedAndRewritten) {
  ASSERT_TRUE(check().value());
  VerificationCache upper = VerificationCache::load(dir_);
  for (auto& [name, entry] : upper.files)
    for (char& c : entry.sha256)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  ASSERT_TRUE(upper.save(dir_).has_value());
  const int before = hash_reads_;
  EXPECT_TRUE(check().value());
  // Digests are compared with regard to case, so the upper-case entry does not count as a match
  // although size and time do. The file is hashed again and the entry goes back to the catalogue's
  // spelling.
  EXPECT_GT(hash_reads_, before);
  EXPECT_EQ(VerificationCache::load(dir_).files.at(file().name).sha256, file().sha256);
}

}  // namespace
}  // namespace pmx::model
