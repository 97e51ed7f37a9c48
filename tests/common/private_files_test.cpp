#include "common/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.hpp"

namespace pmx::fs {
namespace {

namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void make(const stdfs::path& path, mode_t mode) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {dir_ / "data" / "logs", dir_ / "outside", dir_ / "recordings" / "nested"}) {
      stdfs::create_directories(d);
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod((dir_ / "data").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_ / "recordings").c_str(), 0775), 0);
  }
  pmx::test::ScratchDir dir_{"private"};
};

TEST_F(PrivateFiles, TighteningTakesOthersAwayFromOursAndNothingElse) {
  make(dir_ / "data" / "pelmarotix.db", 0644);
  make(dir_ / "data" / "logs" / "pelmarotix.log", 0664);
  make(dir_ / "data" / "settings.json", 0600);
  make(dir_ / "outside" / "theirs.txt", 0644);
  stdfs::create_symlink(dir_ / "outside" / "theirs.txt", dir_ / "data" / "link.txt");
  stdfs::create_directory_symlink(dir_ / "outside", dir_ / "data" / "linked-dir");

  EXPECT_EQ(tighten(dir_ / "data", true), 4u);  // the folder, logs/, the database, the log
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "pelmarotix.db"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "logs" / "pelmarotix.log"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "settings.json"), 0600u);
  // Links are never followed: what they lead to is not ours to change.
  EXPECT_EQ(mode_of(dir_ / "outside" / "theirs.txt"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0755u);
  EXPECT_EQ(tighten(dir_ / "data", true), 0u);

  // A folder the user chose: itself and our recordings in it, not the rest.
  make(dir_ / "recordings" / "2026-01-01 10-00-00.wav", 0644);
  make(dir_ / "recordings" / "notes.txt", 0644);
  make(dir_ / "recordings" / "nested" / "old.wav", 0644);
  EXPECT_EQ(tighten(dir_ / "recordings", false, ".wav"), 2u);
  EXPECT_EQ(mode_of(dir_ / "recordings"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "recordings" / "2026-01-01 10-00-00.wav"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "recordings" / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "recordings" / "nested" / "old.wav"), 0644u);

  EXPECT_EQ(tighten(dir_ / "missing", true), 0u);
  EXPECT_EQ(tighten(dir_ / "data" / "linked-dir", true), 0u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0755u);
}

// In a child: the mask is process-wide and must not leak into other tests.
TEST_F(PrivateFiles, TheProgramCreatesPrivateFilesAndGivesTheUserTheirMask) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(027);
    keep_files_private();
    int failures = 0;
    const auto expect = [&](bool ok) { failures += ok ? 0 : 1; };
    std::ofstream(dir_ / "ours.db") << "x";
    stdfs::create_directory(dir_ / "ours");
    expect(mode_of(dir_ / "ours.db") == 0600);
    expect(mode_of(dir_ / "ours") == 0700);
    expect(user_umask() == 027);
    expect(user_file_mode() == 0640);
    {
      const UserUmask users;
      std::ofstream(dir_ / "theirs.txt") << "x";
    }
    expect(mode_of(dir_ / "theirs.txt") == 0640);
    std::ofstream(dir_ / "ours-again.txt") << "x";
    expect(mode_of(dir_ / "ours-again.txt") == 0600);
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child";
}

}  // namespace
}  // namespace pmx::fs
