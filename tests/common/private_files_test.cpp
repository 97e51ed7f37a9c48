#include "common/private_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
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
  ASSERT_EQ(::mkfifo((dir_ / "data" / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(tighten_tree(dir_ / "data"), 4u);  // the folder, logs/, the database, the log
  EXPECT_EQ(mode_of(dir_ / "data"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "data" / "pelmarotix.db"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "logs" / "pelmarotix.log"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "data" / "fifo"), 0644u);  // opened without blocking, and not a file of ours
  // Links are never followed: what they lead to is not ours to change.
  EXPECT_EQ(mode_of(dir_ / "outside" / "theirs.txt"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0755u);
  EXPECT_EQ(tighten_tree(dir_ / "data"), 0u);

  EXPECT_EQ(tighten_tree(dir_ / "missing"), 0u);
  EXPECT_EQ(tighten_tree(dir_ / "data" / "linked-dir"), 0u);
  EXPECT_EQ(tighten_folder(dir_ / "data" / "linked-dir"), 0u);
  EXPECT_EQ(tighten_tree(""), 0u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0755u);
}

// The database is open while start-up tightens: its locks (POSIX locks,
// which any close of the file in this process drops) must stay, or another
// process writes into it beside our connections.
TEST_F(PrivateFiles, TighteningKeepsTheLocksTheProgramHolds) {
  const auto database = dir_ / "data" / "pelmarotix.db";
  make(database, 0644);
  const int held = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);

  EXPECT_GE(tighten_tree(dir_ / "data"), 2u);
  EXPECT_EQ(mode_of(database), 0600u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(held);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was dropped";
}

// A folder the user chose, perhaps one they share: it keeps its mode, and
// only the files the program named change.
TEST_F(PrivateFiles, InAFolderTheUserChoseOnlyOurFilesChange) {
  const auto folder = dir_ / "recordings";
  make(folder / "2026-01-01 10-00-00.wav", 0644);
  make(folder / "shared.wav", 0644);
  make(folder / "notes.txt", 0644);
  make(folder / "nested" / "2026-01-01 10-00-01.wav", 0644);
  make(dir_ / "outside" / "2026-01-01 10-00-02.wav", 0644);
  stdfs::create_symlink(dir_ / "outside" / "2026-01-01 10-00-02.wav", folder / "2026-01-01 10-00-02.wav");
  // Another account's file under one of our names is not ours to change.
  make(folder / "2026-01-01 10-00-03.wav", 0644);
  ASSERT_EQ(::chown((folder / "2026-01-01 10-00-03.wav").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);

  const auto ours = [](std::string_view name) { return name.size() == 23 && name.starts_with("2026-"); };
  EXPECT_EQ(tighten_files(folder, ours), 1u);
  EXPECT_EQ(mode_of(folder), 0775u);
  EXPECT_EQ(mode_of(folder / "2026-01-01 10-00-00.wav"), 0600u);
  EXPECT_EQ(mode_of(folder / "shared.wav"), 0644u);
  EXPECT_EQ(mode_of(folder / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(folder / "nested" / "2026-01-01 10-00-01.wav"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "outside" / "2026-01-01 10-00-02.wav"), 0644u);
  EXPECT_EQ(mode_of(folder / "2026-01-01 10-00-03.wav"), 0644u);
  EXPECT_EQ(tighten_files(dir_ / "missing", ours), 0u);

  // The folder the program made for recordings is ours, and so is its mode.
  EXPECT_EQ(tighten_folder(folder), 1u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "shared.wav"), 0644u);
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
