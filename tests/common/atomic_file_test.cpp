#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/scratch_dir.hpp"

namespace pmx::fs {
namespace {

namespace stdfs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_), {})); }
  pmx::test::ScratchDir dir_{"atomic"};
};

TEST_F(AtomicFile, ReplacesContentWithRequestedModeAndNoLeftovers) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first", 0600));
  ASSERT_TRUE(write_file_atomic(target, "second", 0600));
  EXPECT_EQ(read_file(target).value(), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);
}

// A save killed between creating its temporary file and the rename leaves the
// file behind; the next start removes those and nothing else.
// The program's own files (an open recording's note, settings) are private
// unless a caller asks otherwise, whatever the umask.
TEST_F(AtomicFile, FilesArePrivateByDefault) {
  const mode_t mask = ::umask(0);
  const auto saved = write_file_atomic(dir_ / "note.json", "{}");
  const auto fresh = write_file_new(dir_ / "new.json", "{}");
  const auto made = create_exclusive(dir_ / "made.json", "{}");
  ::umask(mask);
  ASSERT_TRUE(saved && fresh && made);
  for (const char* name : {"note.json", "new.json", "made.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

TEST_F(AtomicFile, StaleTemporaryFilesOfTheTargetAreRemoved) {
  const auto target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "kept", 0600));
  for (const char* name : {".settings.json.1f2e3d4c5b6a7980.tmp", ".settings.json.0.tmp"}) {
    ASSERT_TRUE(write_file_atomic(dir_ / name, "half", 0600));
  }
  const char* kept[] = {".settings.json.tmp", ".settings.json.xyz.tmp", ".other.json.abc.tmp", "settings.json.abc.tmp",
                        ".settings.json.abc.tmp.bak"};
  for (const char* name : kept) ASSERT_TRUE(write_file_atomic(dir_ / name, "not ours", 0600));
  stdfs::create_directory(dir_ / ".settings.json.ab.tmp");

  EXPECT_EQ(remove_stale_temp_files(target), 2u);
  EXPECT_EQ(read_file(target).value(), "kept");
  for (const char* name : kept) EXPECT_TRUE(stdfs::exists(dir_ / name)) << name;
  EXPECT_TRUE(stdfs::is_directory(dir_ / ".settings.json.ab.tmp"));
  EXPECT_EQ(remove_stale_temp_files(dir_ / "missing" / "settings.json"), 0u);
}

TEST_F(AtomicFile, FailedRenameKeepsTheOldTargetAndCleansUp) {
  // A non-empty directory where the file should go: the rename fails even as root.
  const auto target = dir_ / "busy";
  stdfs::create_directories(target / "inside");
  AtomicWriteStep step{};
  auto r = write_file_atomic(target, "data", 0600, &step);
  ASSERT_FALSE(r);
  EXPECT_EQ(step, AtomicWriteStep::Rename);
  EXPECT_TRUE(stdfs::is_directory(target));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, MissingDirectoryFails) {
  auto file_as_dir = dir_ / "plain";
  ASSERT_TRUE(write_file_atomic(file_as_dir, "x"));
  AtomicWriteStep step{};
  auto r = write_file_atomic(file_as_dir / "child.json", "x", 0644, &step);
  ASSERT_FALSE(r);
  EXPECT_EQ(step, AtomicWriteStep::CreateTemp);
  EXPECT_EQ(r.error(), std::errc::not_a_directory);
}

TEST_F(AtomicFile, CreateExclusiveRefusesExisting) {
  const auto target = dir_ / "once";
  ASSERT_TRUE(create_exclusive(target, "a"));
  auto again = create_exclusive(target, "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(target).value(), "a");
}

// The export of several records into one folder relies on this: a name taken
// meanwhile fails the write and the file already there keeps its bytes, with
// or without waiting for the disk.
TEST_F(AtomicFile, WriteNewNeverReplacesAndLeavesNoTemporary) {
  for (const auto durability : {Durability::Flushed, Durability::Unflushed}) {
    SCOPED_TRACE(durability == Durability::Flushed ? "flushed" : "unflushed");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto target = dir_ / "a.txt";
    ASSERT_TRUE(write_file_new(target, "first", 0640, durability));
    EXPECT_EQ(read_file(target).value(), "first");
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640));
    auto again = write_file_new(target, "second", 0644, durability);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(target).value(), "first");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

}  // namespace
}  // namespace pmx::fs
