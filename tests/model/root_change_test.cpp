/*
 * Exercises deleting models and moving the model root against real files in scratch directories.
 * Most tests lay catalogue files under an old root, build a service whose settings name that root,
 * run a command or the migration functions directly, and then compare the files on disk, the
 * stored root and the recorded events. Failures come from hooks that inject file errors or run a
 * callback while a file is hashed; a test that sets one clears it before judging the result.
 * Several moves run twice, beside the old root and on a second file system, because one path links
 * files and the other copies them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <utility>
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "model/commands.hpp"
#include "model/files.hpp"
#include "model/migration.hpp"
#include "model/model_test_support.hpp"
#include "model/transcription_models.hpp"
#include "model/verification.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;
namespace tm = transcription_models;
using namespace std::chrono_literals;

// Catalogue ids, which double as directory names under a model root. The commands take another
// kind of id, such as "sensevoice-small", so the two must not be mixed up.
constexpr std::string_view kSenseVoice = "SenseVoiceSmall-onnx";
constexpr std::string_view kParaformerEn = "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx";

// Gives 0 when the path cannot be examined, so a missing file does not match the inode of a
// present one.
ino_t inode(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps the settings manager of the latest service, so that a test can read back which root a
// command really stored and not just which one it returned.
class RootChange : public ::testing::Test {
 protected:
  // Clearing on both sides keeps an injected file error from reaching the next test, even when a
  // test ends early.
  void SetUp() override { files::testing::clear(); }
  void TearDown() override { files::testing::clear(); }

  // Replaces settings_, so stored_root() speaks for the service built last. The settings file lies
  // in dir_ whatever root is passed, which keeps it out of the directories being moved or deleted.
  std::shared_ptr<ModelService> service(const fs::path& root, std::string default_model = "sensevoice-small") {
    settings_ = fixture::settings_in(dir_.path(), root, std::move(default_model));
    return fixture::service_over(settings_);
  }
  // Looks up by catalogue id; value() throws on an id the lookup rejects, which fails the test at
  // that point.
  const CatalogModel& model(std::string_view id) const { return *fixture::test_catalog()->find_model(id).value(); }
  fs::path stored_root() const { return settings_->model_settings().model_root; }

  pmx::test::ScratchDir dir_{"root"};
  std::shared_ptr<settings::SettingsManager> settings_;
  fixture::RecordingEmitter emitter_;
};

// One service goes through refusals, real deletions and a denied removal. The event count carries
// over from step to step, so a step added in the middle changes the numbers expected after it.
TEST_F(RootChange, Deletion) {
  const fs::path root = dir_ / "models";
  fixture::install_model(root, "paraformer-large-en");
  fixture::install_model(root, "sensevoice-small");
  auto svc = service(root);
  struct Case {
    std::string id;
    std::string_view code;
    std::string_view message;
  };
  // Three refusals: the current default model, an id that does not exist, and the detector, which
  // is in the catalogue but counts as unknown here because it is not a model the user can choose.
  for (const Case& c : {Case{"sensevoice-small", "411004", "无法删除当前所选模型，请先切换默认模型"},
                        Case{"nope", "411001", "未知模型"}, Case{"speech_fsmn_vad_zh-cn-16k-common-onnx", "411001", "未知模型"}}) {
    auto deleted = delete_model_command(*svc, emitter_, c.id);
    ASSERT_FALSE(deleted) << c.id;
    EXPECT_EQ(deleted.error().code(), c.code);
    EXPECT_EQ(deleted.error().message(), c.message);
  }
  // A refused deletion must have no effect at all: no event and no file touched.
  EXPECT_TRUE(emitter_.events().empty());
  EXPECT_TRUE(fs::exists(root / kSenseVoice / "model.onnx"));

  // Partials and the cache go with the directory; shared directories stay.
  std::ofstream(root / kParaformerEn / "model.onnx.download") << "partial";
  // Checking a file stores its entry in the cache, so if the install left no cache this check
  // writes one. The deletion below then has a cache to take away as well as a partial download.
  ASSERT_TRUE(fs::exists(root / kParaformerEn / kVerifiedCacheName) ||
              check_model_files(root, model(kParaformerEn), false).value());
  auto deleted = delete_model_command(*svc, emitter_, "paraformer-large-en");
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_FALSE(fs::exists(root / kParaformerEn));
  EXPECT_TRUE(fs::exists(root / tm::kPunctuationCatalogId));
  // The returned state must be taken after the removal. The entry is found by position, so this
  // line depends on the order of the model list.
  EXPECT_FALSE(deleted->models[1].files_ready);
  EXPECT_EQ(emitter_.payloads(std::string(kStateChangedEvent)).size(), 1u);

  // Never downloaded: success, one more event. The retired id removes its own directory.
  ASSERT_TRUE(delete_model_command(*svc, emitter_, "whisper-small-q5-1"));
  fixture::install(root, {"speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx"});
  ASSERT_TRUE(delete_model_command(*svc, emitter_, std::string(tm::kRetiredModelId)));
  EXPECT_FALSE(fs::exists(root / "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx"));
  // One event for the first deletion, one for the model that was not there and one for the retired
  // id: 1 + 1 + 1 = 3. The denied removal below must leave the count at 3.
  EXPECT_EQ(emitter_.payloads(std::string(kStateChangedEvent)).size(), 3u);

  fixture::install(root, {kParaformerEn});
  // The files are installed before the error is injected, so only the deletion meets it. It must
  // come back as 411009 without a state event.
  files::testing::inject(files::Op::Remove, EACCES);
  auto denied = delete_model_command(*svc, emitter_, "paraformer-large-en");
  files::testing::clear();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), "411009");
  EXPECT_EQ(emitter_.payloads(std::string(kStateChangedEvent)).size(), 3u);
}

// The root starts empty, so the punctuation directory found at the end can only have come from the
// download. The last event being "completed" shows that the deletion did not cut the download
// short.
TEST_F(RootChange, DeletionDuringADownloadWaitsForIt) {
  test::FakeHub hub(PMX_TEST_CATALOG, fixture::catalog_files_dir());
  // Slows the transfers so that the download is still running when the deletion is asked for.
  hub.throttle_all(200000);
  const fs::path root = dir_ / "models";
  settings_ = fixture::settings_in(dir_.path(), root, "sensevoice-small");
  auto svc = *ModelService::create(settings_, std::nullopt, hub.catalog());
  std::thread download([&] { ASSERT_TRUE(svc->download_model(emitter_, "paraformer-large-en", false)); });
  while (emitter_.payloads(kDownloadEvent).empty()) std::this_thread::sleep_for(1ms);
  // The loop above has seen a first download event, so this call arrives in the middle of the
  // download. It returns only when the download is over and the directory is removed.
  auto deleted = svc->delete_model("paraformer-large-en");
  // Joined before the ASSERT below: leaving the test with a joinable thread would terminate the
  // whole process.
  download.join();
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(fs::exists(root / kParaformerEn));
  EXPECT_TRUE(fs::exists(root / tm::kPunctuationCatalogId));
  EXPECT_EQ(emitter_.payloads(kDownloadEvent).back()["phase"], "completed");
}

// A plain text prefix would place /x/models2 inside /x/models. A path counts as inside itself, but
// a parent is not inside its child.
TEST(MigrationPaths, InsideMeansWholeComponents) {
  EXPECT_TRUE(migration::is_within("/x/models/a", "/x/models"));
  EXPECT_TRUE(migration::is_within("/x/models", "/x/models"));
  EXPECT_FALSE(migration::is_within("/x/models2", "/x/models"));
  EXPECT_FALSE(migration::is_within("/x", "/x/models"));
}

// Table of moves. Each case gets its own scratch directory and service; the loop at the end checks
// what all successes or all failures have in common, and a case's own check looks at the files.
TEST_F(RootChange, MovingTheModelRoot) {
  struct Outcome {
    std::string_view code;  // empty: success
    // Compared as a prefix, so an empty text accepts any detail and "not a regular file: " matches
    // whatever path follows it.
    std::string detail;     // of a failure, when it matters
  };
  struct Case {
    std::string what;
    std::function<void(const fs::path& old_root, const fs::path& base)> prepare;
    // Runs after prepare and after the old files are recorded, and may create things on disk
    // itself, as the link case does.
    std::function<fs::path(const fs::path& old_root, const fs::path& base)> new_root;
    Outcome outcome;
    std::function<void(const fs::path& old_root, const fs::path& new_root, const std::vector<std::string>& moved)>
        check;
  };
  const auto install_both = [](const fs::path& old_root, const fs::path&) {
    fixture::install_model(old_root, "sensevoice-small");
    fixture::install(old_root, {kParaformerEn});
  };
  // install_model also brings the detector and the speaker model, so four directories move for two
  // recognisers. Punctuation is missing from the list because the Paraformer is laid down by plain
  // install, without its companions.
  const std::vector<std::string> both_moved{std::string(tm::kVadCatalogId), std::string(tm::kSpeakerCatalogId),
                                            std::string(kParaformerEn), std::string(kSenseVoice)};
  // The move reports ids in catalogue order. Sorting the expected ids the same way keeps the table
  // independent of where each model stands in the catalogue.
  const auto catalogue_order = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& m : fixture::test_catalog()->models())
      if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) out.push_back(m.id);
    return out;
  };
  const std::vector<Case> cases{
      {"the same root through a link", install_both,
       [](const fs::path& old_root, const fs::path& base) {
         fs::create_directory_symlink(old_root, base / "link");
         return base / "link";
       },
       {},
       [&](const fs::path& old_root, const fs::path&, const std::vector<std::string>& moved) {
         // The link resolves to the old root, so there is nothing to move. Cleaning up the "old"
         // root here would delete the only copy, hence the look at the model file.
         EXPECT_TRUE(moved.empty());
         EXPECT_TRUE(fs::exists(old_root / kSenseVoice / "model.onnx"));
       }},
      {"new inside old", install_both, [](const fs::path& old_root, const fs::path&) { return old_root / "inner"; },
       {"411900", "overlapping model roots"}, nullptr},
      {"old inside new", install_both, [](const fs::path&, const fs::path& base) { return base; },
       {"411900", "overlapping model roots"}, nullptr},
      {"a sibling with a longer name", install_both,
       [](const fs::path& old_root, const fs::path&) { return fs::path(old_root.string() + "2"); }, {},
       [&](const fs::path& old_root, const fs::path& new_root, const std::vector<std::string>& moved) {
         // "models2" starts with "models" as text but is a separate directory, so the move must go
         // ahead and empty the old one.
         EXPECT_EQ(moved, catalogue_order(both_moved));
         EXPECT_FALSE(fs::exists(old_root / kSenseVoice));
         EXPECT_TRUE(check_model_files(new_root, *fixture::test_catalog()->find_model(kSenseVoice).value(), true).value());
       }},
      {"one corrupt file, an empty directory and a partial download",
       [&](const fs::path& old_root, const fs::path&) {
         fixture::install_model(old_root, "sensevoice-small");
         // One extra byte is enough to make the file fail its check.
         std::ofstream(old_root / kSenseVoice / "tokens.json", std::ios::app) << "!";
         std::ofstream(old_root / kSenseVoice / "model.onnx.download") << "part";
         fs::create_directories(old_root / kParaformerEn);
       },
       [](const fs::path&, const fs::path& base) { return base / "elsewhere"; }, {},
       [&](const fs::path& old_root, const fs::path& new_root, const std::vector<std::string>& moved) {
         // The Paraformer directory is empty and still counts as moved; otherwise it would stay
         // behind in the old root.
         EXPECT_EQ(moved, catalogue_order(both_moved));
         // A corrupt file neither stops the move nor gets copied. The old directory is removed all
         // the same, so afterwards the file is in neither root, and the partial download is
         // dropped too.
         EXPECT_FALSE(fs::exists(new_root / kSenseVoice / "tokens.json"));
         EXPECT_TRUE(fs::exists(new_root / kSenseVoice / "model.onnx"));
         EXPECT_FALSE(fs::exists(new_root / kSenseVoice / "model.onnx.download"));
         EXPECT_FALSE(fs::exists(old_root / kSenseVoice));
         EXPECT_FALSE(fs::exists(old_root / kParaformerEn));
         EXPECT_TRUE(fs::exists(old_root));
       }},
      {"a symbolic link as a catalogue file",
       [&](const fs::path& old_root, const fs::path& base) {
         fixture::install_model(old_root, "sensevoice-small");
         // The bytes behind the link are the right ones, so only the kind of file can make this
         // move fail.
         fs::rename(old_root / kSenseVoice / "model.onnx", base / "real.onnx");
         fs::create_symlink(base / "real.onnx", old_root / kSenseVoice / "model.onnx");
       },
       [](const fs::path&, const fs::path& base) { return base / "elsewhere"; },
       {"411900", "not a regular file: "}, nullptr},
      {"the new model directory is a link to the old one",
       [&](const fs::path& old_root, const fs::path& base) {
         fixture::install_model(old_root, "sensevoice-small");
         fs::create_directories(base / "elsewhere");
         // The two roots are apart, but base/elsewhere/SenseVoiceSmall-onnx leads back into the
         // old root. Comparing only the roots would miss this, and the clean-up after the move
         // could then delete the sole copy of the files.
         fs::create_directory_symlink(old_root / kSenseVoice, base / "elsewhere" / kSenseVoice);
       },
       [](const fs::path&, const fs::path& base) { return base / "elsewhere"; },
       {"411900", "overlapping model roots"}, nullptr},
  };
  for (const Case& c : cases) {
    pmx::test::ScratchDir base("migrate");
    const fs::path old_root = base / "models";
    fs::create_directories(old_root);
    c.prepare(old_root, base.path());
    // Contents of the old root before the move, compared byte for byte when a case must fail. The
    // verification cache is left out because checking files may rewrite it.
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(old_root))
      if (entry.is_regular_file() && entry.path().filename() != kVerifiedCacheName)
        before[entry.path().string()] = files::read_all(entry.path()).value();
    auto svc = service(old_root);
    fixture::RecordingEmitter emitter;
    const fs::path requested = c.new_root(old_root, base.path());
    test::LogCapture capture;
    auto changed = change_model_root_command(*svc, emitter, requested.string());
    const auto events = emitter.payloads(std::string(kStateChangedEvent)).size();
    if (c.outcome.code.empty()) {
      ASSERT_TRUE(changed) << c.what << ": " << changed.error().debug();
      // The canonical path is returned and stored, so in the link case the settings name the real
      // directory and not the link.
      EXPECT_EQ(changed->model_root, fs::canonical(requested).string()) << c.what;
      EXPECT_EQ(stored_root(), fs::canonical(requested)) << c.what;
      EXPECT_EQ(events, 1u) << c.what;
      // The first 14 characters are exactly {"model_root":, so this holds only while that member
      // is written first.
      EXPECT_EQ(changed->to_json().dump().substr(0, 14), "{\"model_root\":") << c.what;
      if (c.check) c.check(old_root, fs::canonical(requested), changed->moved_repositories);
    } else {
      ASSERT_FALSE(changed) << c.what;
      EXPECT_EQ(changed.error().code(), c.outcome.code) << c.what;
      EXPECT_TRUE(changed.error().detail().starts_with(c.outcome.detail)) << c.what << ": " << changed.error().debug();
      // A failed move keeps the old setting, sends no event and leaves each recorded file as it
      // was; "<gone>" turns a missing file into a readable mismatch.
      EXPECT_EQ(stored_root(), old_root) << c.what;
      EXPECT_EQ(events, 0u) << c.what;
      for (const auto& [path, bytes] : before) EXPECT_EQ(files::read_all(path).value_or("<gone>"), bytes) << c.what << path;
    }
  }
}

// Where a new root can go: beside the old one (hard links) and, where there
// is one, on another file system (real copies).
struct NewBase {
  std::string what;
  fs::path path;
  // A hard link shares the inode of its source, while a real copy gets a new one. This tells which
  // of the two paths ran.
  bool same_inode;
};
// The entry on another file system comes last and only where /dev/shm exists, and callers rely on
// that order. The process id in its name keeps parallel test runs apart. That path lies outside
// the scratch directories, so each caller removes it before and after use.
std::vector<NewBase> new_bases(const fs::path& beside) {
  std::vector<NewBase> out{{"one file system", beside, true}};
  if (fs::exists("/dev/shm"))
    out.push_back({"across file systems", fs::path("/dev/shm") / ("pmx-migrate-" + std::to_string(::getpid())), false});
  return out;
}

// A directory that does not exist gives an empty list, so a move that failed before creating its
// root also passes as having left nothing.
std::vector<fs::path> temporary_files(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".tmp")) out.push_back(entry.path());
  return out;
}

TEST_F(RootChange, ExistingCorrectFilesStayAndWrongOnesAreReplaced) {
  for (const NewBase& c : new_bases(dir_ / "new")) {
    pmx::test::ScratchDir base("migrate");
    const fs::path old_root = base / "old";
    const fs::path new_root = c.path;
    fs::remove_all(new_root);
    fixture::install_model(old_root, "sensevoice-small");
    fixture::install(new_root, {kSenseVoice});
    std::ofstream(new_root / kSenseVoice / "tokens.json", std::ios::trunc) << "wrong";
    const auto kept = new_root / kSenseVoice / "model.onnx";
    const auto kept_inode = inode(kept);
    const auto kept_mtime = fs::last_write_time(kept);
    auto svc = service(old_root);
    ASSERT_TRUE(svc->change_model_root(new_root)) << c.what;
    // The same inode rules out a replacement by link or rename, and the same modification time
    // rules out rewriting in place. Together they show that the correct file was left alone.
    EXPECT_EQ(inode(kept), kept_inode) << c.what;
    EXPECT_EQ(fs::last_write_time(kept), kept_mtime) << c.what;
    EXPECT_TRUE(check_model_files(new_root, model(kSenseVoice), true).value()) << c.what;
    EXPECT_TRUE(temporary_files(new_root).empty()) << c.what;
    fs::remove_all(new_root);
  }
}

TEST_F(RootChange, SaveAndCleanUpFailures) {
  pmx::test::ScratchDir base("migrate");
  const fs::path old_root = base / "old";
  fixture::install_model(old_root, "sensevoice-small");
  auto svc = service(old_root);
  // A settings file that cannot be replaced: the copies stay, the old root too.
  const auto settings_file = settings_->path();
  // A file cannot be renamed over a non-empty directory whatever rights the user has, so saving
  // fails even when the tests run as root, where permission bits would not help.
  fs::remove(settings_file);
  fs::create_directories(settings_file / "occupied");
  auto failed = change_model_root_command(*svc, emitter_, (base / "new").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "412002");
  // The files are copied first, the setting is saved next and the old root is cleaned last. A
  // failure in the middle step therefore leaves both roots complete and the setting on the old
  // one.
  EXPECT_TRUE(fs::exists(base / "new" / kSenseVoice / "model.onnx"));
  EXPECT_TRUE(check_model_files(old_root, model(kSenseVoice), true).value());
  EXPECT_EQ(stored_root(), old_root);
  EXPECT_TRUE(emitter_.events().empty());
  fs::remove_all(settings_file);

  // Now the save works and the removal of the old files fails. By then the new root is stored, so
  // the command succeeds and the leftover is only logged.
  files::testing::inject(files::Op::Remove, EACCES);
  test::LogCapture capture;
  auto moved = change_model_root_command(*svc, emitter_, (base / "new").string());
  files::testing::clear();
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_TRUE(capture.contains("[model][service] old_root_cleanup_failed model=" + std::string(tm::kVadCatalogId) +
                               " detail=DirectoryAccessDenied"));
  // The recorder also saw the first attempt, which sent nothing, so the single event belongs to
  // the second.
  EXPECT_EQ(emitter_.payloads(std::string(kStateChangedEvent)).size(), 1u);
}

// Calls the migration without a service, so no setting is saved and no clean-up follows: the old
// files must all still be there.
TEST_F(RootChange, BothCopyPaths) {
  const auto& files = model(kSenseVoice).files;
  ASSERT_GE(files.size(), 2u);
  for (const NewBase& c : new_bases(dir_ / "new")) {
    pmx::test::ScratchDir base("migrate");
    const fs::path old_root = base / "old";
    fixture::install(old_root, {kSenseVoice});
    std::map<std::string, ino_t> old_inodes;
    for (const auto& f : files) old_inodes[f.name] = inode(old_root / kSenseVoice / f.name);
    const auto catalog = fixture::test_catalog();
    fs::remove_all(c.path);
    const auto canonical = migration::create_canonical(c.path).value();
    auto moved = migration::copy_model_root(*catalog, old_root, canonical);
    ASSERT_TRUE(moved) << c.what << ": " << moved.error().debug();
    const auto cache = VerificationCache::load(canonical / kSenseVoice);
    for (const auto& f : files) {
      // Checked in both directions: beside the old root the inodes must match, across file systems
      // they must differ.
      EXPECT_EQ(inode(canonical / kSenseVoice / f.name) == old_inodes[f.name], c.same_inode) << c.what << f.name;
      // The copy records its verified files in the new directory's cache, so they need not be
      // hashed again on first use.
      EXPECT_TRUE(cache.files.contains(f.name)) << c.what << f.name;
      EXPECT_TRUE(fs::exists(old_root / kSenseVoice / f.name));
    }
    EXPECT_TRUE(temporary_files(canonical).empty()) << c.what;
    fs::remove_all(c.path);
  }
}

// The old file's check fails (it grows while it is read, or its digest is
// wrong): that file is not copied on either path, no temporary file stays,
// the rest of the model is copied and verified.
TEST_F(RootChange, FilesFailingTheirCheckAreNotCopiedOnEitherPath) {
  const auto& files = model(kSenseVoice).files;
  ASSERT_GE(files.size(), 2u);
  struct Damage {
    std::string what;
    bool while_read;  // appended to between two reads of its hash, else corrupt beforehand
  };
  for (const NewBase& c : new_bases(dir_ / "new")) {
    for (const Damage& d : {Damage{"changed while read", true}, Damage{"wrong digest", false}}) {
      pmx::test::ScratchDir base("migrate");
      const fs::path old_root = base / "old";
      fixture::install(old_root, {kSenseVoice});
      const fs::path damaged = old_root / kSenseVoice / files.front().name;
      if (d.while_read) {
        // The first hash of the move is the one of the first file.
        // Each hash runs its own copy of the hook: the flag is shared.
        testing::set_hash_read_hook([damaged, done = std::make_shared<std::atomic<bool>>(false)] {
          // exchange returns the earlier value, so only the first call goes on to append. That one
          // extra byte changes the file while it is being hashed.
          if (done->exchange(true)) return;
          std::ofstream(damaged, std::ios::app) << "!";
        });
      } else {
        // Same size, other bytes: only the digest tells.
        auto bytes = files::read_all(damaged).value();
        bytes.front() = static_cast<char>(bytes.front() ^ 1);
        std::ofstream(damaged, std::ios::trunc | std::ios::binary) << bytes;
      }
      fs::remove_all(c.path);
      const auto canonical = migration::create_canonical(c.path).value();
      test::LogCapture capture;
      auto moved = migration::copy_model_root(*fixture::test_catalog(), old_root, canonical);
      testing::set_hash_read_hook(nullptr);
      const std::string what = c.what + ", " + d.what;
      ASSERT_TRUE(moved) << what << ": " << moved.error().debug();
      // The model is reported as moved although one of its files was left behind.
      EXPECT_EQ(*moved, std::vector<std::string>{std::string(kSenseVoice)}) << what;
      // The logged reason tells the two kinds of damage apart; the result on disk is the same for
      // both.
      EXPECT_TRUE(capture.contains(d.while_read ? "changed_during_check" : "hash_mismatch")) << what;
      EXPECT_FALSE(fs::exists(canonical / kSenseVoice / files.front().name)) << what;
      const auto cache = VerificationCache::load(canonical / kSenseVoice);
      // Starts at 1 because file 0 is the damaged one.
      for (std::size_t i = 1; i < files.size(); ++i) {
        EXPECT_TRUE(cache.files.contains(files[i].name)) << what << files[i].name;
        EXPECT_TRUE(fs::exists(canonical / kSenseVoice / files[i].name)) << what << files[i].name;
      }
      EXPECT_TRUE(temporary_files(canonical).empty()) << what;
      fs::remove_all(c.path);
    }
  }
}

// A write failing part-way through a copy across file systems: the move
// fails with the disk's error and leaves no temporary file; the old files
// are untouched.
TEST_F(RootChange, AFailedCopyAcrossFileSystemsLeavesNoTemporaryFile) {
  const auto bases = new_bases(dir_ / "new");
  // A hard link writes no file contents, so without a second file system the injected write error
  // would have nothing to hit.
  if (bases.size() < 2) GTEST_SKIP() << "no second file system";
  const NewBase& across = bases.back();
  pmx::test::ScratchDir base("migrate");
  const fs::path old_root = base / "old";
  fixture::install_model(old_root, "sensevoice-small");
  auto svc = service(old_root);
  fs::remove_all(across.path);
  files::testing::inject(files::Op::Write, ENOSPC);
  auto failed = change_model_root_command(*svc, emitter_, across.path.string());
  files::testing::clear();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "411007") << failed.error().debug();
  EXPECT_TRUE(temporary_files(across.path).empty());
  // The copy fails before the setting is saved or anything is cleaned up, so the old root stays in
  // force and passes a forced check.
  EXPECT_EQ(stored_root(), old_root);
  EXPECT_TRUE(check_model_files(old_root, model(kSenseVoice), true).value());
  EXPECT_TRUE(emitter_.events().empty());
  fs::remove_all(across.path);
}

}  // namespace
}  // namespace pmx::model
