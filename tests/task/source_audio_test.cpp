/*
 * Checks which recordings may be deleted and how stored paths and new recording names become full
 * paths. The tests build a small tree under a scratch root, call remove, forget, resolve or
 * recording_file on it, and then look at the disk or the captured log. The log is part of the
 * contract: refusing a file outside the recordings directory is reported, while a missing file or
 * an unknown directory passes in silence.
 */
#include "task/source_audio.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::task::source_audio {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "RIFF";
}

class SourceAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordings = root / "recordings";
    fs::create_directories(recordings);
    // The level is set through a free function and outlives the fixture, so TearDown has to put it
    // back to Info.
    log::set_min_level(log::Level::Debug);
  }
  void TearDown() override {
    log::set_min_level(log::Level::Info);
  }
  test::ScratchDir root{"source-audio"};
  fs::path recordings;
};

TEST_F(SourceAudioTest, RemovesOnlyFilesThatReallyLieInsideTheRecordingsDirectory) {
  touch(recordings / "sub" / "x.wav");
  touch(recordings / "plain.wav");
  touch(root / "recordings-old" / "x.wav");
  touch(root / "outside.wav");
  fs::create_symlink(recordings / "plain.wav", root / "link-to-inside.wav");
  fs::create_symlink(root / "outside.wav", recordings / "link-to-outside.wav");
  fs::create_directories(root / "elsewhere");

  struct Case {
    const char* name;
    fs::path given;
    fs::path watched;  // what must be gone (or still there)
    bool removed;
  };
  const std::vector<Case> cases = {
      {"subdirectory", recordings / "sub" / "x.wav", recordings / "sub" / "x.wav", true},
      {"sibling sharing the prefix", root / "recordings-old" / "x.wav", root / "recordings-old" / "x.wav", false},
      {"outside", root / "outside.wav", root / "outside.wav", false},
      {"reached through ..", root / "elsewhere" / ".." / "recordings" / "plain.wav", recordings / "plain.wav", true},
      {"link outside pointing inside", root / "link-to-inside.wav", root / "link-to-inside.wav", false},
      {"link inside pointing outside", recordings / "link-to-outside.wav", recordings / "link-to-outside.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ".." case deletes plain.wav, so without this the next case would pass a dangling link
    // instead of one that points inside.
    if (!c.removed) touch(recordings / "plain.wav");  // keep the link targets alive
    test::LogCapture logs;
    remove(recordings, c.given);
    // symlink_status looks at the link itself, so a link whose target has gone still counts as
    // present.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.watched)), !c.removed);
    EXPECT_EQ(logs.contains("[task][source] skip_remove_unowned"), !c.removed);
    if (!c.removed) {
      EXPECT_TRUE(logs.contains("skip_remove_unowned path=" + c.given.string()));
      EXPECT_TRUE(fs::exists(root / "outside.wav"));
    }
  }
}

TEST_F(SourceAudioTest, RemovesNothingSilentlyWhenTheFileIsGoneOrTheDirectoryUnknown) {
  test::LogCapture logs;
  remove(recordings, recordings / "missing.wav");
  touch(recordings / "kept.wav");
  remove(RecordingsDir{}, recordings / "kept.wav");
  EXPECT_TRUE(fs::exists(recordings / "kept.wav"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SourceAudioTest, KeepsAFileAStoredTranscriptStillUses) {
  touch(recordings / "x.wav");
  int asked = 0;
  // The comma expression counts the call and then answers true, meaning the file is still in use.
  remove(recordings, recordings / "x.wav", [&] { return ++asked, true; });
  EXPECT_TRUE(fs::exists(recordings / "x.wav"));
  // This answer would permit the removal, but the location is checked first, so the count stays at
  // 1.
  remove(recordings, root / "outside.wav", [&] { return ++asked, false; });
  EXPECT_EQ(asked, 1);  // not asked for files it would never remove
  remove(recordings, recordings / "x.wav", [] { return false; });
  EXPECT_FALSE(fs::exists(recordings / "x.wav"));
}

TEST_F(SourceAudioTest, ForgetResolvesRelativeStoredPathsUnderTheAppDataDirectory) {
  touch(recordings / "r.wav");
  touch(recordings / "a.wav");
  forget(root, recordings, "recordings/r.wav");
  // An absolute stored path ignores the base, which is why a base that does not exist does no harm
  // here.
  forget(fs::path("/nonexistent-base"), recordings, recordings / "a.wav");
  EXPECT_FALSE(fs::exists(recordings / "r.wav"));
  EXPECT_FALSE(fs::exists(recordings / "a.wav"));
  EXPECT_EQ(resolve(root, "/abs/x.wav"), fs::path("/abs/x.wav"));
  EXPECT_EQ(resolve(root, "rel/x.wav"), root / "rel/x.wav");
}

TEST_F(SourceAudioTest, RecordingFileFallsBackToTheIdWhenTheNameIsTaken) {
  EXPECT_EQ(recording_file(recordings, "id-1", "2026-01-02 10-00-00.wav"),
            (recordings / "2026-01-02 10-00-00.wav").string());
  touch(recordings / "taken.wav");
  touch(recordings / "id-2.wav");
  // id-2.wav exists as well and is still returned: the fallback name is not tested for being free.
  EXPECT_EQ(recording_file(recordings, "id-2", "taken.wav"), (recordings / "id-2.wav").string());
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(recording_file(recordings, "id-3", "bad\xff.wav"), (recordings / "bad\xef\xbf\xbd.wav").string());
}

}  // namespace
}  // namespace pmx::task::source_audio
