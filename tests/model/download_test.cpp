/*
 * Runs model downloads against a local fake hub and checks the files on disk, the requests made,
 * the events sent and the lines logged. The fixture holds a scratch directory, the hub and the
 * collected events; fetch_one puts one file of the VAD directory through DirectoryDownload, while
 * the later tests run whole jobs through ModelService. A test first lays out files under root()
 * and scripts the hub, then starts the download, because both must be in place when it looks.
 * Scripts, the request list and events_ carry over between the cases of one test, so a loop has to
 * reset or replace them, or count from a noted position.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/commands.hpp"
#include "model/download.hpp"
#include "model/files.hpp"
#include "model/model_test_support.hpp"
#include "model/module_state.hpp"
#include "model/transcription_models.hpp"
#include "model/verification.hpp"
#include "net/http_client.hpp"
#include "support/fake_hub.hpp"
#include "support/log_capture.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;
namespace tm = transcription_models;
using namespace std::chrono_literals;

// The first directory has a mirror in the test catalogue and serves the tests of single files. The
// second has none, which ProbesRankThrottledSources uses for the case with nothing to rank.
constexpr std::string_view kVad = "speech_fsmn_vad_zh-cn-16k-common-onnx";
constexpr std::string_view kContextual = "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx";

// Retries wait only milliseconds here, so five refusals in a row cost little time. The probe
// window stays well below its deadline, which leaves a throttled source time to send enough to be
// measured.
DownloadConfig fast_config() {
  DownloadConfig config;
  config.retry_wait_unit = 5ms;
  config.idle_timeout = 5000ms;
  config.probe_window = 600ms;
  config.probe_deadline = 3000ms;
  return config;
}

// A file that can't be read makes value() throw, so the test fails there instead of comparing
// against an empty string.
std::string read(const fs::path& path) { return files::read_all(path).value(); }

class DownloadTest : public ::testing::Test {
 protected:
  // Injected file faults belong to the process, not to the fixture. They are cleared on both sides
  // of a test, so one that stops early at an ASSERT can't pass its fault on to the next.
  void SetUp() override { files::testing::clear(); }
  void TearDown() override { files::testing::clear(); }

  // Throws on failure because ASSERT macros can't be used in a function that returns a value. Each
  // call replaces settings_ and builds a new service over the same root(), so what an earlier
  // service left on disk is found again.
  std::shared_ptr<ModelService> service(std::string default_model = "sensevoice-small",
                                        std::optional<fs::path> shipped = std::nullopt) {
    settings_ = fixture::settings_in(dir_.path(), root(), std::move(default_model));
    auto made = ModelService::create(settings_, std::move(shipped), hub_.catalog(), EngineFactories::defaults(),
                                     fast_config());
    if (!made) throw std::runtime_error(made.error().debug());
    return *made;
  }
  fs::path root() const { return dir_ / "models"; }
  const CatalogModel& model(std::string_view id) const { return *hub_.catalog()->find_model(id).value(); }
  // Gives a reference into the hub's catalogue. A wrong name throws, which ends the test with an
  // error rather than going on with some other file.
  const CatalogFile& file(std::string_view id, std::string_view name) const {
    for (const auto& f : model(id).files)
      if (f.name == name) return f;
    throw std::runtime_error("no file");
  }
  fs::path source(std::string_view id, std::string_view name) const {
    return fixture::catalog_files_dir() / id / name;
  }
  // The model must have a mirror: mirror_base is dereferenced without a check.
  std::string mirror_url(std::string_view id, std::string_view name) const {
    return *model(id).mirror_base + "/" + std::string(name);
  }

  // Downloads one file of the VAD directory on its own, collecting the
  // model-level events.
  std::expected<void, ModelError> fetch_one(const CatalogFile& f, bool repair = false,
                                            std::optional<fs::path> shipped = std::nullopt) {
    // The service is made before the download that uses its manager and so outlives it. The model
    // is fixed to the VAD directory, so f must be one of its files. Events are appended to events_
    // and not cleared here; a test that calls this in a loop clears them itself.
    auto svc = service();
    ModelDownloadEvent event;
    event.model_id = std::string(kVad);
    event.file_path = f.name;
    event.phase = ModelDownloadPhase::Verifying;
    DirectoryDownload download(svc->manager(), model(kVad), root() / kVad, std::move(shipped), repair,
                               [&](const ModelDownloadEvent& e) { events_.push_back(e); });
    return download.download_one_file(f, event);
  }
  std::vector<ModelDownloadEvent> downloading() const {
    std::vector<ModelDownloadEvent> out;
    for (const auto& e : events_)
      if (e.phase == ModelDownloadPhase::Downloading) out.push_back(e);
    return out;
  }
  // Checks against the digest in the catalogue, and also that the partial file is gone and the
  // verification cache has an entry for the file. The ASSERT leaves only this helper, so the
  // calling test carries on after a missing file.
  void expect_good(const CatalogFile& f) {
    const auto path = root() / kVad / f.name;
    ASSERT_TRUE(fs::exists(path)) << f.name;
    EXPECT_EQ(sha256_file(path).value(), f.sha256);
    EXPECT_FALSE(fs::exists(partial_path(path)));
    EXPECT_TRUE(VerificationCache::load(root() / kVad).files.contains(f.name));
  }

  // Declared first and therefore destroyed last, after the hub and the settings that work with
  // paths below it.
  pmx::test::ScratchDir dir_{"download"};
  test::FakeHub hub_{PMX_TEST_CATALOG, fixture::catalog_files_dir()};
  std::shared_ptr<settings::SettingsManager> settings_;
  std::vector<ModelDownloadEvent> events_;
};

TEST_F(DownloadTest, ResumesAPartialFileWithARangeRequest) {
  const auto& f = file(kVad, "am.mvn");
  const std::string bytes = read(source(kVad, f.name));
  const std::size_t half = bytes.size() / 2;
  fs::create_directories(root() / kVad);
  std::ofstream(partial_path(root() / kVad / f.name), std::ios::binary) << bytes.substr(0, half);
  ASSERT_TRUE(fetch_one(f)) << "";
  expect_good(f);
  // This is the largest file of the directory, so the speed probe asks for it as well. Only the
  // last request is sure to be the resume, and its open range starts at the first missing byte:
  // with 1000 bytes and 500 kept it would be "bytes=500-".
  const auto requests = hub_.requests_for(f.name);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("range").value_or(""), "bytes=" + std::to_string(half) + "-");
  ASSERT_FALSE(downloading().empty());
  // Progress starts from the kept half, not from 0, so a resumed download doesn't appear to lose
  // ground.
  EXPECT_EQ(downloading().front().downloaded_bytes, half);
}

TEST_F(DownloadTest, AResumeHashesThePartAlreadyThereWhileTheRestArrives) {
  // A file of 24 MiB, half of it already in the partial file, through the
  // smallest ring: the part already there is hashed from the file while the
  // rest is received, and what leaves the ring meanwhile is read back. A
  // damaged byte in that part is caught at the end, and the file is fetched
  // whole from the mirror.
  constexpr std::size_t kBytes = 24u << 20;
  constexpr std::size_t kHalf = kBytes / 2;
  const fs::path files = dir_ / "files";
  fs::create_directories(files / kVad);
  std::string content(kBytes, '\0');
  // A fixed seed gives the same bytes in every run. Because the bytes vary, a block that is
  // written twice, skipped or put in the wrong place changes the digest, which a file of equal
  // bytes would hide.
  std::uint64_t state = 88172645463325252ULL;
  for (char& c : content) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before sha256_file reads it below.
  std::ofstream(files / kVad / "weights.bin", std::ios::binary) << content;
  auto text = nlohmann::json::parse(std::ifstream(PMX_TEST_CATALOG));
  // Only the VAD entry is changed: its file list becomes the one large file with its true size and
  // digest. The other models stay as they are in the test catalogue.
  for (auto& entry : text["models"]) {
    if (entry["id"] != kVad) continue;
    entry["files"] = nlohmann::json::array({{{"name", "weights.bin"},
                                             {"revision", "r"},
                                             {"size", kBytes},
                                             {"sha256", sha256_file(files / kVad / "weights.bin").value()}}});
  }
  std::ofstream(dir_ / "catalog.json") << text.dump();
  // A second hub beside hub_, with its own catalogue and file directory. The service is built by
  // hand below because service() is tied to hub_ and to the usual ring size.
  test::FakeHub hub(dir_ / "catalog.json", files);
  const CatalogModel& big = *hub.catalog()->find_model(kVad).value();
  const CatalogFile& f = big.files.front();
  DownloadConfig config = fast_config();
  config.writer_queue_bytes = 1;  // the smallest ring there is
  settings_ = fixture::settings_in(dir_.path(), root(), "sensevoice-small");
  auto svc = ModelService::create(settings_, std::nullopt, hub.catalog(), EngineFactories::defaults(), config).value();

  struct Case {
    const char* what;
    bool damaged;
  };
  for (const Case c : {Case{"intact", false}, Case{"damaged", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    fs::create_directories(root() / kVad);
    std::string kept = content.substr(0, kHalf);
    // Inverting all bits makes sure the byte differs from the original. The offset is 12582912 / 3
    // = 4194304, well inside the kept half, so the damage lies in bytes that are never received
    // from the hub on the resume.
    if (c.damaged) kept[kHalf / 3] = static_cast<char>(~kept[kHalf / 3]);
    std::ofstream(partial_path(root() / kVad / f.name), std::ios::binary) << kept;
    // The hub keeps the requests of the first case, so the second looks only at those from this
    // index on.
    const std::size_t before = hub.requests_for(f.name).size();
    ModelDownloadEvent event;
    event.model_id = std::string(kVad);
    DirectoryDownload download(svc->manager(), big, root() / kVad, std::nullopt, false, [](const ModelDownloadEvent&) {});
    ASSERT_TRUE(download.download_one_file(f, event));
    EXPECT_EQ(read(root() / kVad / f.name), content);
    const auto requests = hub.requests_for(f.name);
    ASSERT_GT(requests.size(), before);
    std::vector<std::string> ranges;
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].method == "GET") ranges.push_back(requests[i].header("range").value_or("none"));
    ASSERT_FALSE(ranges.empty());
    // Both cases resume exactly once from the middle. With intact bytes that is enough; with the
    // damaged byte the digest fails at the end, the partial file is dropped, and the next fetch
    // has nothing to resume and sends no range.
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=" + std::to_string(kHalf) + "-"), 1);
    if (c.damaged) {
      EXPECT_EQ(ranges.back(), "none");  // the mirror, from the start
    }
  }
}

// The kept ten bytes are correct, but the hub answers the range request with the whole file.
// Appending that answer would leave ten bytes too many, so expect_good passes only if writing
// starts again at 0.
TEST_F(DownloadTest, AServerIgnoringTheRangeRestartsTheFile) {
  const auto& f = file(kVad, "am.mvn");
  const std::string bytes = read(source(kVad, f.name));
  fs::create_directories(root() / kVad);
  std::ofstream(partial_path(root() / kVad / f.name), std::ios::binary) << bytes.substr(0, 10);
  hub_.script(f.url, {.ignore_range = true});
  ASSERT_TRUE(fetch_one(f));
  expect_good(f);
  ASSERT_FALSE(downloading().empty());
  // Counted from 0 again: the ten discarded bytes are no longer done.
  EXPECT_EQ(downloading().front().downloaded_bytes, 0u);
}

// The partial file has the right length but the wrong content. A resume would have to ask for
// bytes from f.size on, where there are none, so the file is fetched from the start. In the loop a
// request without a range passes through the default of value_or; an open range such as "bytes=N-"
// is what fails.
TEST_F(DownloadTest, APartialAsLongAsTheFileStartsOver) {
  const auto& f = file(kVad, "am.mvn");
  fs::create_directories(root() / kVad);
  std::ofstream(partial_path(root() / kVad / f.name), std::ios::binary) << std::string(f.size, 'x');
  ASSERT_TRUE(fetch_one(f));
  expect_good(f);
  // Only the speed probe asks for a range (a closed one from 0).
  for (const auto& request : hub_.requests_for(f.name))
    EXPECT_EQ(request.header("range").value_or("bytes=0-" + std::to_string(f.size - 1)),
              "bytes=0-" + std::to_string(f.size - 1));
}

TEST_F(DownloadTest, SourceFailuresAndRetries) {
  // Not the largest file, so the speed probe never asks for it.
  const auto& f = file(kVad, "model.onnx");
  struct Case {
    std::string what;
    // Applied to the primary's address only. The mirror stays healthy, so every case must end with
    // a good file, whichever source it came from.
    test::HubScript primary;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  };
  // The rows differ in what counts as worth a retry. A 404 goes to the mirror at once. A 503 is
  // retried after failures 1 to 4, and the fifth gives the source up, so "failures=5" is never
  // logged. An answer longer than the pinned size also ends the source. A cut that brought new
  // bytes sets the failure count back, so it stays at 1 and the primary is kept to the end.
  const std::vector<Case> cases{
      {"404 on the primary", {.statuses = {404}},
       {"[model][download] failed error=status=404 Not Found", "[model][download] source_failed file=model.onnx"},
       {"retry file="}},
      {"503 five times",
       {.statuses = {503, 503, 503, 503, 503}},
       {"[model][download] retry file=model.onnx failures=1 detail=status=503 Service Unavailable",
        "[model][download] retry file=model.onnx failures=4 detail=status=503 Service Unavailable",
        "[model][download] network_unavailable error=status=503 Service Unavailable",
        "[model][download] source_failed file=model.onnx"},
       {"failures=5"}},
      {"one byte too many", {.one_byte_too_many = true},
       {"[model][download] failed error=file exceeds pinned size", "source_failed file=model.onnx"}, {}},
      {"cut after new bytes each time", {.cut_after = 300},
       {"[model][download] retry file=model.onnx failures=1"},
       {"failures=2", "source_failed"}},
  };
  for (const Case& c : cases) {
    // Without this the next case would find the verified file of the last one and make no request
    // at all.
    fs::remove_all(root());
    events_.clear();
    hub_.script(f.url, c.primary);
    test::LogCapture capture;
    auto done = fetch_one(f);
    ASSERT_TRUE(done) << c.what << ": " << done.error().debug();
    expect_good(f);
    for (const auto& line : c.logged) EXPECT_TRUE(capture.contains(line)) << c.what << ": " << line;
    for (const auto& line : c.not_logged) EXPECT_FALSE(capture.contains(line)) << c.what << ": " << line;
    hub_.script(f.url, {});
  }
}

TEST_F(DownloadTest, AWrongDigestDropsThePartialAndTriesTheMirror) {
  const auto& f = file(kVad, "model.onnx");
  // The false content has the correct length, so the size check passes and only the digest can
  // tell it from the real file.
  hub_.replace_content(f.url, std::string(f.size, 'x'));
  test::LogCapture capture;
  ASSERT_TRUE(fetch_one(f));
  expect_good(f);
  EXPECT_TRUE(capture.contains("[model][download] failed error=size/hash mismatch file=model.onnx"));
  // Addresses on the mirror contain "/resolve/" and those on the primary don't, so the last target
  // shows which source delivered the good file.
  EXPECT_EQ(hub_.requests_for(f.name).back().target.find("/resolve/") != std::string::npos, true);
}

TEST_F(DownloadTest, TheAttemptCountsOnAtTheMirror) {
  // Five refusals give up on the primary; the mirror's fetches go on from
  // there, so the interface never shows "attempt 2" a second time.
  const auto& f = file(kVad, "model.onnx");
  hub_.script(f.url, {.statuses = {503, 503, 503, 503, 503}});
  hub_.script(mirror_url(kVad, f.name), {.statuses = {503, 503}});
  ASSERT_TRUE(fetch_one(f));
  expect_good(f);
  std::vector<std::uint32_t> attempts;
  for (const auto& e : events_)
    if (e.phase == ModelDownloadPhase::Retrying) attempts.push_back(e.attempt);
  // Failures 1 to 4 at the primary announce attempts 2 to 5. The fifth gives up without a wait, so
  // the mirror's first fetch, attempt 6, is not announced. Its two refusals announce 7 and 8, and
  // attempt 8 succeeds.
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{2, 3, 4, 5, 7, 8}));
}

TEST_F(DownloadTest, RetriesAreReportedWithTheComingAttempt) {
  // Each wait between attempts is announced, so the interface can say that it
  // is trying again instead of showing a figure that stands still.
  const auto& f = file(kVad, "model.onnx");
  struct Case {
    std::string what;
    test::HubScript script;
    std::vector<std::uint32_t> attempts;
    std::uint64_t kept_bytes;  // in the partial file while waiting
  };
  // Two refusals bring no bytes, so the count climbs to 3. After a cut the bytes already received
  // count as progress, so each wait is again before attempt 2, however many cuts the file takes.
  const std::vector<Case> cases{
      {"two refusals", {.statuses = {503, 503}}, {2, 3}, 0},
      {"cut after new bytes", {.cut_after = 300}, {2}, 300},
  };
  for (const Case& c : cases) {
    fs::remove_all(root());
    events_.clear();
    hub_.script(f.url, c.script);
    ASSERT_TRUE(fetch_one(f)) << c.what;
    std::vector<std::uint32_t> attempts;
    for (const auto& e : events_) {
      if (e.phase != ModelDownloadPhase::Retrying) continue;
      attempts.push_back(e.attempt);
      EXPECT_EQ(e.file_path, f.name) << c.what;
      EXPECT_EQ(e.to_json()["phase"], "retrying") << c.what;
      EXPECT_EQ(e.to_json()["attempt"], e.attempt) << c.what;
    }
    if (c.kept_bytes > 0) {
      const auto first = std::find_if(events_.begin(), events_.end(),
                                      [](const auto& e) { return e.phase == ModelDownloadPhase::Retrying; });
      ASSERT_NE(first, events_.end()) << c.what;
      // The first cut comes after 300 bytes, and the event must still count them: they stay in the
      // partial file and the next request goes on from there.
      EXPECT_GE(first->downloaded_bytes, c.kept_bytes) << c.what;
    }
    if (c.kept_bytes > 0) {
      // Every cut brought new bytes, so each wait is before a second attempt.
      ASSERT_FALSE(attempts.empty()) << c.what;
      for (const auto a : attempts) EXPECT_EQ(a, c.attempts.front()) << c.what;
    } else {
      EXPECT_EQ(attempts, c.attempts) << c.what;
    }
    hub_.script(f.url, {});
  }
  // Every other phase keeps the record's members as they were.
  ModelDownloadEvent plain;
  plain.phase = ModelDownloadPhase::Downloading;
  // Only the retrying phase carries the attempt in its JSON; a reader of the other phases must not
  // expect the member.
  EXPECT_FALSE(plain.to_json().contains("attempt"));
}

TEST_F(DownloadTest, AFileDamagedOnEverySourceSaysSo) {
  const auto& f = file(kVad, "model.onnx");
  // Both sources deliver the right length with wrong bytes, so neither can be ruled out by size.
  // With no source left the error is 411010 for damaged content, not the general 411005, and the
  // partial file is gone, so a later try starts from nothing.
  hub_.replace_content(f.url, std::string(f.size, 'x'));
  hub_.replace_content(mirror_url(kVad, f.name), std::string(f.size, 'y'));
  auto done = fetch_one(f);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), "411010");
  EXPECT_EQ(done.error().detail(), "size/hash mismatch file=model.onnx");
  EXPECT_FALSE(fs::exists(partial_path(root() / kVad / f.name)));
}

TEST_F(DownloadTest, BadIdsAreRefusedWithoutWaitingForARunningJob) {
  auto svc = service();
  fixture::RecordingEmitter emitter;
  // A job (here: whoever holds the lock) is running for as long as the test wants.
  std::unique_lock held(svc->operation_lock());
  struct Case {
    std::string id;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"no-such-model", "411001"}, {"whisper-small-q5-1", "411006"}}) {
    auto answer = std::async(std::launch::async, [&] { return svc->download_model(emitter, c.id, false); });
    // A future from std::async waits for its task when destroyed, and this one is destroyed before
    // the lock is released. Without the unlock below, a call stuck on the lock would hang the test
    // instead of failing it.
    const bool answered = answer.wait_for(60s) == std::future_status::ready;
    if (!answered) held.unlock();  // let the stuck call end so the test can report
    ASSERT_TRUE(answered) << c.id << " waited for the lock";
    auto done = answer.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code(), c.code);
  }
  EXPECT_TRUE(emitter.payloads(kDownloadEvent).empty());
}

TEST_F(DownloadTest, VerifiedFilesCostNoRequest) {
  const auto& f = file(kVad, "am.mvn");
  fixture::install(root(), {kVad});
  ASSERT_TRUE(check_model_files(root(), model(kVad), false).value());
  // A leftover beside a file that is already verified. It is removed without asking the hub, since
  // nothing is left to resume.
  std::ofstream(partial_path(root() / kVad / f.name)) << "stale";
  const auto before = hub_.request_count();
  ASSERT_TRUE(fetch_one(f));
  EXPECT_EQ(hub_.request_count(), before);
  EXPECT_FALSE(fs::exists(partial_path(root() / kVad / f.name)));

  // A damaged file the cache still vouches for: only a repair looks.
  const auto path = root() / kVad / f.name;
  // The times are taken before the damage and put back after it. One flipped bit keeps the length,
  // so the file looks the same by size and modification time, and only reading its content shows
  // the change.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::string damaged = read(path);
  damaged[0] = static_cast<char>(damaged[0] ^ 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Without repair the damaged file is accepted as it is and costs no request. With repair set,
  // the next call hashes it, finds the mismatch and downloads it again.
  ASSERT_TRUE(fetch_one(f, false));
  EXPECT_EQ(hub_.request_count(), before);
  ASSERT_TRUE(fetch_one(f, true));
  EXPECT_GT(hub_.request_count(), before);
  expect_good(f);
}

TEST_F(DownloadTest, AShippedCopyNeedsNoNetwork) {
  const auto& f = file(kVad, "am.mvn");
  test::LogCapture capture;
  // The path passed is the model's own directory inside the shipped files, not the directory above
  // it. A copy from there makes ranking the sources pointless, so no probe runs and no "sources"
  // line is logged.
  ASSERT_TRUE(fetch_one(f, false, fixture::catalog_files_dir() / kVad));
  expect_good(f);
  EXPECT_EQ(hub_.request_count(), 0u);
  EXPECT_FALSE(capture.contains("[model][download] sources"));

  pmx::test::ScratchDir shipped("shipped");
  fs::create_directories(shipped / kVad);
  std::ofstream(shipped / kVad / "config.yaml") << "not the file";
  // A damaged shipped file is an error in itself: the download doesn't fall back to the hub, as
  // the request count of 0 below shows.
  auto bad = fetch_one(file(kVad, "config.yaml"), false, shipped / kVad);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "411005");
  EXPECT_EQ(bad.error().detail(), "bundled size/hash mismatch file=config.yaml");
  EXPECT_EQ(hub_.request_count(), 0u);
}

TEST_F(DownloadTest, AFullDiskEndsTheFileAtOnceAndKeepsThePartial) {
  const auto& f = file(kVad, "model.onnx");
  hub_.script(f.url, {.bytes_per_second = 4000});  // several pieces, so some are written first
  files::testing::inject(files::Op::Write, ENOSPC, -1, 1);
  auto done = fetch_one(f);
  // Cleared before the first assertion, so the checks below work with an undisturbed file layer
  // even if one of them ends the test.
  files::testing::clear();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), "411007");
  EXPECT_EQ(done.error().message(), "磁盘空间不足，请清理后重试");
  // A full disk would stop the mirror's bytes just the same, so no other source is tried. What was
  // written stays and is neither empty nor complete, so a later run can resume from it once there
  // is room.
  const auto partial = partial_path(root() / kVad / f.name);
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_LT(fs::file_size(partial), f.size);
  for (const auto& request : hub_.requests_for(f.name))
    EXPECT_EQ(request.target.find("/resolve/"), std::string::npos) << "the mirror was asked";
}

TEST(SourceRanking, OrderFromRates) {
  struct Case {
    std::vector<double> rates;
    std::vector<std::size_t> order;
  };
  // A later source has to be clearly faster to move ahead: 140 against 100 keeps the primary
  // first, 150 against 100 puts the mirror first. A rate of 0 means nothing was measured; two
  // zeros keep the given order, and any measured rate beats a zero.
  for (const Case& c : std::vector<Case>{{{100, 140}, {0, 1}},
                                         {{100, 150}, {1, 0}},
                                         {{0, 0}, {0, 1}},
                                         {{0, 10}, {1, 0}},
                                         {{100, 100}, {0, 1}},
                                         {{100, 0}, {0, 1}},
                                         {{5}, {0}}})
    EXPECT_EQ(order_from_rates(c.rates), c.order) << c.rates.size() << " " << c.rates[0];
}

TEST_F(DownloadTest, ProbesRankThrottledSources) {
  auto svc = service();
  const auto& vad = model(kVad);
  const auto& probe = file(kVad, "am.mvn");  // the largest file
  const auto config = fast_config();
  struct Case {
    std::uint64_t primary, mirror;
    std::string order;
  };
  // The order lists source indexes, 0 for the primary and 1 for the mirror. At 15000 against 5000
  // the mirror is three times as fast and goes first; at 8800 against 8000 it is only 1.1 times as
  // fast, and the primary keeps its place.
  for (const Case& c : {Case{5000, 15000, "[1, 0]"}, Case{8000, 8800, "[0, 1]"}}) {
    hub_.script(probe.url, {.bytes_per_second = c.primary});
    hub_.script(mirror_url(kVad, probe.name), {.bytes_per_second = c.mirror});
    test::LogCapture capture;
    rank_sources(*svc->manager().client(), vad, config);
    EXPECT_TRUE(capture.contains("[model][download] sources model=" + std::string(kVad) + " order=" + c.order +
                                 " kib_per_sec=["))
        << c.primary << " " << c.mirror;
  }
  const auto requests = hub_.requests_for(probe.name);
  ASSERT_FALSE(requests.empty());
  // The probe's range is closed at both ends, unlike the open one of a resume. That difference
  // lets the other tests tell the two apart in the request list.
  EXPECT_EQ(requests.back().header("range").value_or(""), "bytes=0-" + std::to_string(probe.size - 1));

  // A whole answer in one piece starts the clock and measures nothing.
  const auto& small = file(kVad, "config.yaml");
  EXPECT_EQ(probe_speed(*svc->manager().client(), small.url, small.size, config), 0.0);

  // No mirror: no probe, nothing logged.
  test::LogCapture capture;
  const auto before = hub_.request_count();
  EXPECT_EQ(rank_sources(*svc->manager().client(), model(kContextual), config), std::vector<std::size_t>{0});
  EXPECT_EQ(hub_.request_count(), before);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(DownloadTest, UnreachableSourcesKeepThePrimaryFirst) {
  HubConfig nowhere = fixture::test_hubs();
  // Nothing listens on a closed port, so both sources fail to connect and measure 0. The order
  // then stays as given, and the line with the rates is still logged.
  nowhere.primary_hub = "http://127.0.0.1:" + std::to_string(net::testing::closed_port());
  nowhere.mirror_hub = nowhere.primary_hub;
  const Catalog catalog = Catalog::builtin(nowhere);
  auto svc = service();
  test::LogCapture capture;
  EXPECT_EQ(rank_sources(*svc->manager().client(), *catalog.find_model(kVad).value(), fast_config()),
            (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(capture.contains("order=[0, 1] kib_per_sec=[0, 0]"));
}

// Keeps the order of the events and any repeats, so a whole job can be compared with a list of
// phase names.
std::vector<std::string> phases(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["phase"].get<std::string>());
  return out;
}

TEST_F(DownloadTest, AJobOverACompleteModelOnlyReports) {
  fixture::install_model(root(), "sensevoice-small");
  auto svc = service();
  fixture::RecordingEmitter emitter;
  std::vector<std::string> tracked;
  const Track track = [&](std::string_view name, const nlohmann::ordered_json&) { tracked.emplace_back(name); };
  EXPECT_FALSE(svc->download_progress().snapshot().has_value());
  ASSERT_TRUE(download_model_command(*svc, emitter, track, "sensevoice-small", false));
  EXPECT_EQ(hub_.request_count(), 0u);
  const auto events = emitter.payloads(kDownloadEvent);
  std::vector<std::string> expected{"starting"};
  // Each directory gives one "starting", two "verifying" per file and one more "verifying" at its
  // end. A directory of two files thus adds 1 + 4 + 1 = 6 events between the job's own "starting"
  // and "completed".
  for (const auto id : tm::required_models(*tm::find_asr_model("sensevoice-small"))) {
    expected.push_back("starting");
    for (std::size_t i = 0; i < model(id).files.size(); ++i) {
      expected.push_back("verifying");
      expected.push_back("verifying");
    }
    expected.push_back("verifying");
  }
  expected.push_back("completed");
  EXPECT_EQ(phases(events), expected);
  // Progress stops at 99 until the final event, so 100 can be read as the job being finished.
  // Writing i + 1 < size avoids the unsigned wrap that size - 1 would have on an empty list.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_LE(events[i]["progress"].get<int>(), 99);
  EXPECT_EQ(events.back()["progress"], 100);
  EXPECT_EQ(events.back()["downloaded_bytes"], events.back()["total_bytes"]);
  EXPECT_EQ(events.back()["completed_files"], events.back()["total_files"]);
  EXPECT_EQ(events.back()["file_path"], nullptr);
  // Compares the raw text because the order of the members matters here, and comparing single
  // values would not show it. file_path is present as null, not left out.
  EXPECT_TRUE(events.back().dump().starts_with("{\"model_id\":\"sensevoice-small\",\"phase\":\"completed\",\"file_path\":null,"
                                               "\"downloaded_bytes\":"));
  EXPECT_EQ(svc->download_progress().snapshot()->to_json(), events.back());
  EXPECT_EQ(emitter.payloads(std::string(kStateChangedEvent)).size(), 1u);
  EXPECT_EQ(tracked, (std::vector<std::string>{"model_download_start", "model_download_done"}));
}

TEST_F(DownloadTest, RefusedModelsReportNothingButStillNotify) {
  auto svc = service();
  // Refusals happen before any progress exists, so no download event is sent. The command still
  // sends one state change, and the second tracked event carries nothing but the error code.
  for (const auto& [id, code] : std::vector<std::pair<std::string, std::string>>{
           {"whisper-small-q5-1", "411006"}, {std::string(tm::kRetiredModelId), "411006"}, {"nope", "411001"}}) {
    fixture::RecordingEmitter emitter;
    std::vector<std::pair<std::string, std::string>> tracked;
    const Track track = [&](std::string_view name, const nlohmann::ordered_json& props) {
      tracked.emplace_back(name, props.dump());
    };
    auto done = download_model_command(*svc, emitter, track, id, true);
    ASSERT_FALSE(done) << id;
    EXPECT_EQ(done.error().code(), code);
    EXPECT_TRUE(emitter.payloads(kDownloadEvent).empty());
    EXPECT_EQ(emitter.payloads(std::string(kStateChangedEvent)).size(), 1u);
    ASSERT_EQ(tracked.size(), 2u);
    EXPECT_EQ(tracked[1].first, "model_download_fail");
    EXPECT_EQ(tracked[1].second, "{\"error_code\":\"" + code + "\"}");
  }
}

TEST_F(DownloadTest, ADownloadFetchesEveryRequiredDirectory) {
  auto svc = service();
  fixture::RecordingEmitter emitter;
  ASSERT_TRUE(svc->download_model(emitter, "sensevoice-small", false));
  EXPECT_TRUE(svc->check_default_model()->ready);
  // This model doesn't need the punctuation directory, so a job must not fetch it. total_files
  // below likewise counts the files of all required directories together, not those of a single
  // one.
  EXPECT_FALSE(fs::exists(root() / tm::kPunctuationCatalogId));
  const auto events = emitter.payloads(kDownloadEvent);
  std::size_t files = 0;
  for (const auto id : tm::required_models(*tm::find_asr_model("sensevoice-small"))) files += model(id).files.size();
  EXPECT_EQ(events.back()["total_files"], files);
  bool saw_downloading = false;
  for (const auto& e : events) saw_downloading = saw_downloading || e["phase"] == "downloading";
  EXPECT_TRUE(saw_downloading);

  // What was downloaded runs: the shared recogniser loads from that root and
  // recognises the spoken words.
  auto module = ModelModuleState::from_service(svc);
  auto lease = module.slot->acquire(false);
  ASSERT_TRUE(lease) << lease.error().debug();
  transcribe_core::NoopProgressReporter reporter;
  const auto result = lease->transcriber.transcribe_with_options_and_progress(
      test::read_wav(fixture::audio_dir() / "speech_16k.wav"), {}, reporter);
  ASSERT_TRUE(result) << result.error().message;
  std::string text;
  // The space keeps words apart at a segment border: "hello" and "world" in two segments still
  // give "hello world".
  for (const auto& segment : result->segments) text += segment.text + " ";
  EXPECT_NE(text.find("hello world"), std::string::npos) << text;
}

TEST_F(DownloadTest, AFailureReportsTheCountsOfThatMoment) {
  // The last file of the second directory (the detector) never arrives.
  const auto& vad = model(kVad);
  const auto& last = vad.files.back();
  // Both sources must refuse the file; with only the primary failing, the mirror would deliver it
  // and the job would succeed.
  hub_.script(last.url, {.statuses = {404}});
  hub_.script(mirror_url(kVad, last.name), {.statuses = {404}});
  auto svc = service();
  fixture::RecordingEmitter emitter;
  auto done = svc->download_model(emitter, "sensevoice-small", false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), "411005");
  const auto events = emitter.payloads(kDownloadEvent);
  ASSERT_GE(events.size(), 2u);
  auto failed = events.back();
  auto previous = events[events.size() - 2];
  EXPECT_EQ(failed["phase"], "failed");
  // With the phase made equal, the comparison covers all the other members: the failure event
  // repeats the file and the counts of the event before it instead of resetting them.
  failed["phase"] = previous["phase"];
  EXPECT_EQ(failed, previous);
  EXPECT_EQ(failed["file_path"], last.name);
  // The first directory is complete and the second lacks only its last file. The finished files
  // are kept, so the check of the first directory below still passes.
  EXPECT_EQ(failed["completed_files"], model("SenseVoiceSmall-onnx").files.size() + vad.files.size() - 1);
  EXPECT_TRUE(check_model_files(root(), model("SenseVoiceSmall-onnx"), false).value());
  EXPECT_EQ(svc->download_progress().snapshot()->phase, ModelDownloadPhase::Failed);
}

TEST_F(DownloadTest, JobsQueueAndAFailedEmissionStillStoresTheEvent) {
  // Slows the transfers so that the first job is still busy when the second one asks to start.
  hub_.throttle_all(400000);
  auto svc = service();
  fixture::RecordingEmitter emitter;
  std::thread first([&] { ASSERT_TRUE(svc->download_model(emitter, "sensevoice-small", false)); });
  while (emitter.payloads(kDownloadEvent).empty()) std::this_thread::sleep_for(1ms);
  // The loop above has seen an event of the first job, so that one is already running and this one
  // has to queue. Without that wait the two threads could start in either order.
  std::thread second([&] { ASSERT_TRUE(svc->download_model(emitter, "paraformer-large-en", false)); });
  first.join();
  second.join();
  bool first_done = false;
  // The recorder holds both jobs' events in the order they were sent. An event of the second job
  // before the first one's "completed" means that they ran at the same time.
  for (const auto& e : emitter.payloads(kDownloadEvent)) {
    if (e["model_id"] == "paraformer-large-en") {
      EXPECT_TRUE(first_done) << "interleaved jobs";
    }
    if (e["model_id"] == "sensevoice-small" && e["phase"] == "completed") first_done = true;
  }

  emitter.failing = true;
  // The files are in place by now, so this job only verifies. The latest stored event before it
  // came from the other model, so finding this id in the snapshot proves that the event was stored
  // although sending it failed.
  ASSERT_TRUE(svc->download_model(emitter, "sensevoice-small", false));
  const auto latest = svc->download_progress().snapshot();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->model_id, "sensevoice-small");
  EXPECT_EQ(latest->phase, ModelDownloadPhase::Completed);
}

}  // namespace
}  // namespace pmx::model
