// The model commands through the dispatcher, as the interface calls them:
// arguments, answers, events, usage events, and the threads they run on.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/app_handle.hpp"
#include "model/commands.hpp"
#include "model/files.hpp"
#include "model/model_test_support.hpp"
#include "model/module_state.hpp"
#include "model/verification.hpp"
#include "support/dispatch_harness.hpp"
#include "support/fake_hub.hpp"

namespace pmx::model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shortens the waits so that retries and probes finish within a test. Retry waits are counted in
// units of 5 ms, and the probe deadline stays well above the probe window.
DownloadConfig fast_config() {
  DownloadConfig config;
  config.retry_wait_unit = 5ms;
  config.idle_timeout = 5000ms;
  config.probe_window = 300ms;
  config.probe_deadline = 2000ms;
  return config;
}

// Wires a real model service to the command dispatcher, with a fake hub for downloads and a fake
// application handle that records events and opened paths. Tests act through the dispatcher and
// then inspect the disk, the settings and the recorded events. The service, settings and handle
// are the same objects the commands use, so a test can also hold the operation lock or change the
// settings directly.
class ModelCommands : public ::testing::Test {
 protected:
  // The count is used for both of the harness's sizes. A derived fixture passes a smaller one to
  // show which commands would starve the others.
  explicit ModelCommands(std::size_t workers = 4) : harness_(workers, workers) {}

  void SetUp() override {
    // Cleared here and again in TearDown, so nothing held there carries over from one test to the
    // next, even when a test ends early.
    files::testing::clear();
    settings_ = fixture::settings_in(dir_.path(), root());
    auto made = ModelService::create(settings_, std::nullopt, hub_.catalog(), EngineFactories::defaults(),
                                     fast_config());
    // Throwing stops the test before its body runs, with the service's own error text in the
    // report.
    if (!made) throw std::runtime_error(made.error().debug());
    service_ = *made;
    // Usage events are stored as a bare name when they have no properties and as a [name,
    // properties] pair otherwise, which is the shape the expected JSON in the tests uses. The lock
    // is needed because commands run on worker threads.
    register_model_commands(harness_.table(), [this](std::string_view name, const nlohmann::ordered_json& props) {
      std::lock_guard lock(tracked_mutex_);
      tracked_.push_back(props.empty() ? Json(std::string(name)) : Json::array({std::string(name), props}));
    });
    // The state wraps the existing service rather than creating a second one, so
    // service_->operation_lock() in a test is the very lock the commands wait on.
    harness_.registry().manage(std::make_shared<ModelModuleState>(ModelModuleState::from_service(service_)));
    harness_.registry().manage<command::AppHandle>(app_);
    harness_.registry().manage(std::make_shared<settings::SettingsModuleState>(settings::SettingsModuleState{settings_}));
    // The folders a move may go to, as the directory dialog grants them.
    picked_->allow_directory(dir_ / "elsewhere");
    // Granting a folder must not create it: a later test expects "moved" to be absent after a
    // refused move.
    picked_->allow_directory(dir_ / "moved");
    harness_.registry().manage(picked_);
  }
  void TearDown() override { files::testing::clear(); }

  fs::path root() const { return dir_ / "models"; }
  // Returns a copy taken under the lock, so the caller can compare it while workers may still be
  // adding entries.
  Json tracked() const {
    std::lock_guard lock(tracked_mutex_);
    return Json(tracked_);
  }
  // Keeps the order in which the handle recorded the events, which lets tests look at the first
  // and last payload.
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : app_->events())
      if (event == name) out.push_back(payload);
    return out;
  }

  // Members are destroyed in reverse order, so the scratch folder, declared first, goes last,
  // after the hub and the harness that may still use files in it.
  pmx::test::ScratchDir dir_{"commands"};
  test::FakeHub hub_{PMX_TEST_CATALOG, fixture::catalog_files_dir()};
  test::DispatchHarness harness_;
  std::shared_ptr<test::FakeAppHandle> app_ = std::make_shared<test::FakeAppHandle>();
  std::shared_ptr<settings::SettingsManager> settings_;
  std::shared_ptr<ModelService> service_;
  std::shared_ptr<command::FileScope> picked_ = std::make_shared<command::FileScope>();
  mutable std::mutex tracked_mutex_;
  std::vector<Json> tracked_;
};

// Runs every bad call in one fixture and checks the side effects at the end, so the totals below
// are sums over the whole table.
TEST_F(ModelCommands, ArgumentsAndRefusals) {
  const std::string kNotPicked = R"({"code":"411009","message":"无法写入模型目录，请检查目录权限或更换位置"})";
  struct Case {
    std::string command;
    Json args;
    // Empty means that the rejection must be a string but its wording is not pinned, as for a
    // number passed as modelId or a path with a NUL inside.
    std::string rejection;  // a plain text or an error record
  };
  const Case cases[] = {
      {"download_model", {{"modelId", "sensevoice-small"}},
       "\"invalid args `repair` for command `download_model`: command download_model missing required key repair\""},
      {"download_model", {{"modelId", 7}, {"repair", false}}, ""},
      {"download_model", {{"modelId", "nope"}, {"repair", false}}, R"({"code":"411001","message":"未知模型"})"},
      {"download_model", {{"modelId", "whisper-small-q5-1"}, {"repair", true}},
       R"({"code":"411006","message":"该模型暂不可用"})"},
      {"select_default_model", {{"modelId", "sensevoice-small"}},
       R"({"code":"411003","message":"请先下载并校验该模型后再设为默认模型"})"},
      {"delete_model", {{"modelId", "sensevoice-small"}},
       R"({"code":"411004","message":"无法删除当前所选模型，请先切换默认模型"})"},
      {"delete_model", {}, "\"invalid args `modelId` for command `delete_model`: command delete_model missing required key modelId\""},
      {"change_model_root", {}, "\"invalid args `newRoot` for command `change_model_root`: command change_model_root missing required key newRoot\""},
      // Only a folder picked in the dialog (or one below it) takes the models;
      // a relative path would land under the working directory.
      {"change_model_root", {{"newRoot", (dir_ / "unpicked").string()}}, kNotPicked},
      {"change_model_root", {{"newRoot", (dir_ / "elsewhere/../unpicked").string()}}, kNotPicked},
      {"change_model_root", {{"newRoot", "relative-models"}}, kNotPicked},
      {"change_model_root", {{"newRoot", (dir_ / "moved").string() + std::string(1, '\0') + "x"}}, ""},
  };
  for (const auto& c : cases) {
    const auto answer = harness_.dispatch(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.args.dump();
    if (c.rejection.empty()) {
      EXPECT_TRUE(answer.value().is_string()) << answer.text;
    } else {
      // Compares the raw answer text, so key order and spacing of the error record count as well.
      EXPECT_EQ(answer.text, c.rejection) << c.command << " " << c.args.dump();
    }
  }
  // Refused downloads still notify and count as failed downloads; argument
  // failures never reach the body.
  EXPECT_EQ(events(kStateChangedEvent).size(), 2u);
  // Of the four download rows, two fail on their arguments (no repair, a numeric id) and leave no
  // trace. The other two reach the body, and each adds a start and a fail entry with its own code.
  EXPECT_EQ(tracked(), Json::parse(R"(["model_download_start", ["model_download_fail", {"error_code": "411001"}],
                                      "model_download_start", ["model_download_fail", {"error_code": "411006"}]])"));
  // The refusals come before any transfer begins, so there are no progress events and the progress
  // query still answers null.
  EXPECT_TRUE(events(kDownloadEvent).empty());
  EXPECT_TRUE(harness_.dispatch("get_model_download_progress").value().is_null());
  EXPECT_FALSE(fs::exists(dir_ / "unpicked"));
  // Looks under the working directory, where a relative root would have ended up had it been
  // accepted.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative-models"));
  EXPECT_FALSE(fs::exists(dir_ / "moved"));
  EXPECT_EQ(settings_->model_settings().model_root, root());
}

// One long scenario in which each step relies on the one before: download two models, switch the
// default, delete the old default, then move the rest.
TEST_F(ModelCommands, DownloadChooseDeleteAndMoveThroughTheTable) {
  const auto empty = harness_.dispatch("get_model_state");
  ASSERT_TRUE(empty.resolved) << empty.text;
  // The service's answer is dumped and parsed again so that it can be compared with the
  // dispatcher's value as the same JSON type.
  EXPECT_EQ(empty.value(), Json::parse(service_->state()->to_json().dump()));
  EXPECT_EQ(harness_.dispatch("check_default_model").value()["ready"], false);
  // The languages come from the chosen model's kind, so they are answered although nothing has
  // been downloaded yet.
  EXPECT_EQ(harness_.dispatch("get_default_model_languages").value(),
            Json::parse(R"(["auto","zh","en","yue","ja","ko"])"));

  // Both models need the same voice detection and speaker directories, which matters for the
  // delete and the move below.
  for (const char* id : {"sensevoice-small", "paraformer-large-en"}) {
    const auto downloaded = harness_.dispatch("download_model", {{"modelId", id}, {"repair", false}});
    ASSERT_TRUE(downloaded.resolved) << downloaded.text;
    EXPECT_EQ(downloaded.text, "null");
  }
  const auto progress = events(kDownloadEvent);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["phase"], "starting");
  EXPECT_EQ(progress.back()["phase"], "completed");
  EXPECT_EQ(progress.back()["progress"], 100);
  // The progress query still returns the last event's payload after the download has finished.
  EXPECT_EQ(harness_.dispatch("get_model_download_progress").value(), progress.back());
  // One state change per download, however many progress events were sent.
  EXPECT_EQ(events(kStateChangedEvent).size(), 2u);
  EXPECT_EQ(tracked(), Json::parse(R"(["model_download_start", "model_download_done",
                                      "model_download_start", "model_download_done"])"));
  EXPECT_EQ(harness_.dispatch("check_default_model").value()["ready"], true);

  // The default has to change first, because deleting the model currently selected is refused with
  // 411004.
  const auto chosen = harness_.dispatch("select_default_model", {{"modelId", "paraformer-large-en"}});
  ASSERT_TRUE(chosen.resolved) << chosen.text;
  EXPECT_EQ(chosen.value()["default_asr_model_id"], "paraformer-large-en");
  EXPECT_EQ(harness_.dispatch("get_default_model_languages").value(), Json::array());

  const auto deleted = harness_.dispatch("delete_model", {{"modelId", "sensevoice-small"}});
  ASSERT_TRUE(deleted.resolved) << deleted.text;
  // Only the deleted model's own directory has to go. The shared ones stay, as the list of moved
  // directories further down confirms.
  EXPECT_FALSE(fs::exists(root() / "SenseVoiceSmall-onnx"));
  // The entry keeps its place in the list after deletion and only its readiness changes.
  EXPECT_EQ(deleted.value()["models"][2]["id"], "sensevoice-small");
  EXPECT_EQ(deleted.value()["models"][2]["files_ready"], false);

  // The target lies below the granted folder and is not granted itself, so this also covers the
  // rule for subfolders.
  const fs::path moved_to = dir_ / "elsewhere" / "models";
  const auto moved = harness_.dispatch("change_model_root", {{"newRoot", moved_to.string()}});
  ASSERT_TRUE(moved.resolved) << moved.text;
  // The answer gives the canonical path, so the expected text is built from fs::canonical, which
  // works only once the move has created the folder. Four directories are listed: three shared
  // ones and the English model's own. The deleted model's directory is missing from the list.
  EXPECT_EQ(moved.value(), Json::parse(R"({"model_root":")" + fs::canonical(moved_to).string() +
                                       R"(","moved_repositories":["speech_fsmn_vad_zh-cn-16k-common-onnx",
                                       "punc_ct-transformer_zh-cn-common-vocab272727-onnx",
                                       "speech_campplus_sv_zh-cn_16k-common-onnx",
                                       "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx"]})"));
  EXPECT_EQ(settings_->model_settings().model_root, fs::canonical(moved_to));
  EXPECT_FALSE(fs::exists(root() / "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx"));
  EXPECT_EQ(harness_.dispatch("check_default_model").value()["ready"], true);
  // Two downloads, one choice, one deletion and one move make five. The queries in between must
  // not add any.
  EXPECT_EQ(events(kStateChangedEvent).size(), 5u);
}

TEST_F(ModelCommands, OpeningTheModelRoot) {
  // A root that does not exist yet is created and handed to the opener.
  const auto opened = harness_.dispatch("open_model_root");
  ASSERT_TRUE(opened.resolved) << opened.text;
  EXPECT_EQ(opened.text, "null");
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(app_->opened_paths(), std::vector<fs::path>{root()});

  constexpr std::string_view kInternal = R"({"code":"400900","message":"系统内部错误"})";
  app_->fail_opening("no application for inode/directory");
  // The opener's own message does not reach the caller, who gets only the general internal error.
  EXPECT_EQ(harness_.dispatch("open_model_root").text, kInternal);

  // A root below a regular file cannot be created; nothing is opened.
  std::ofstream(dir_ / "plain") << "x";
  // Sets the root straight in the settings, since the move command would refuse a folder that was
  // never picked.
  ASSERT_TRUE(settings_->update_model([&](settings::ModelSettings& m) { m.model_root = dir_ / "plain" / "models"; }));
  EXPECT_EQ(harness_.dispatch("open_model_root").text, kInternal);
  // Still only the first, successful call: neither failure left a recorded path.
  EXPECT_EQ(app_->opened_paths().size(), 1u);
}

// Two workers, as on a two-core machine: model commands waiting on the
// operation lock or a running download must leave the others answering.
class ModelCommandsOnTwoWorkers : public ModelCommands {
 protected:
  ModelCommandsOnTwoWorkers() : ModelCommands(2) {}
};

// Three waiting calls are one more than the two workers. If a waiting call kept its worker, the
// queries below would never be answered and the test would hang.
TEST_F(ModelCommandsOnTwoWorkers, WaitingChoicesLeaveTheStateAnswering) {
  // The model must be installed, or the choices would be refused at once instead of waiting for
  // the lock.
  fixture::install_model(root(), "paraformer-large-en");
  std::unique_lock held(service_->operation_lock());
  std::vector<std::future<test::Answer>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(harness_.dispatch_async("select_default_model", {{"modelId", "paraformer-large-en"}}));
  const auto state = harness_.dispatch("get_model_state");
  EXPECT_TRUE(state.resolved) << state.text;
  EXPECT_TRUE(harness_.dispatch("check_default_model").resolved);
  EXPECT_TRUE(harness_.dispatch("get_default_model_languages").resolved);
  // A zero wait only polls the future. A timeout shows that the call is still pending, so the
  // queries really were answered while the choices waited.
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  held.unlock();
  for (auto& w : waiting) {
    // The wait is bounded, so a call that never wakes up fails the test instead of blocking it in
    // get().
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(w.get().resolved);
  }
}

// Ids and folders that name nothing are refused at once, not after a
// download that holds the operation lock for as long as its retries take.
TEST_F(ModelCommandsOnTwoWorkers, BadIdsAndFoldersAreRefusedWithoutWaitingForTheLock) {
  const std::string kUnknown = R"({"code":"411001","message":"未知模型"})";
  const std::string kNotPicked = R"({"code":"411009","message":"无法写入模型目录，请检查目录权限或更换位置"})";
  // Built from a count and a character because a string made from the literal "\0" would stop at
  // the NUL and be empty.
  const std::string nul(1, '\0');
  struct Case {
    std::string command;
    Json args;
    std::string rejection;
  };
  // The ids cover empty, NUL, path-like and valid-with-a-NUL-appended forms. The Whisper row
  // differs: its id is known but the model is not installed, so it gets 411003, also without
  // waiting.
  const Case cases[] = {
      {"delete_model", {{"modelId", ""}}, kUnknown},
      {"delete_model", {{"modelId", nul}}, kUnknown},
      {"delete_model", {{"modelId", "../.."}}, kUnknown},
      {"delete_model", {{"modelId", "sensevoice-small" + nul}}, kUnknown},
      {"select_default_model", {{"modelId", ""}}, kUnknown},
      {"select_default_model", {{"modelId", "../.."}}, kUnknown},
      {"select_default_model", {{"modelId", "whisper-small-q5-1"}},
       R"({"code":"411003","message":"请先下载并校验该模型后再设为默认模型"})"},
      {"download_model", {{"modelId", nul}, {"repair", false}}, kUnknown},
      {"change_model_root", {{"newRoot", ""}}, kNotPicked},
      {"change_model_root", {{"newRoot", "../.."}}, kNotPicked},
  };
  // Held by the test across the whole loop, standing in for a long download. Any command that
  // takes the lock before checking its arguments gets stuck here.
  std::unique_lock held(service_->operation_lock());
  for (const auto& c : cases) {
    auto answer = harness_.dispatch_async(c.command, c.args);
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    if (!answered) held.unlock();  // let the stuck call end so the test can report
    ASSERT_TRUE(answered) << c.command << " " << c.args.dump() << " waited for the lock";
    const auto got = answer.get();
    EXPECT_FALSE(got.resolved);
    EXPECT_EQ(got.text, c.rejection) << c.command << " " << c.args.dump();
  }
}

// With as many downloads as workers, state and progress queries get an answer only if neither the
// running download nor the one queued behind it ties up a worker.
TEST_F(ModelCommandsOnTwoWorkers, AThrottledDownloadLeavesStateAndProgressAnswering) {
  // Slows the hub so that the download is still running while the queries below are made.
  hub_.throttle_all(20000);
  auto first = harness_.dispatch_async("download_model", {{"modelId", "sensevoice-small"}, {"repair", false}});
  auto second = harness_.dispatch_async("download_model", {{"modelId", "paraformer-large-en"}, {"repair", false}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Json progress;
  while (std::chrono::steady_clock::now() < deadline) {
    progress = harness_.dispatch("get_model_download_progress").value();
    // Progress is null until a download has reported something, so the type is checked before the
    // phase is read.
    if (progress.is_object() && progress["phase"] == "downloading") break;
    std::this_thread::sleep_for(5ms);
  }
  // The loop also ends when its 30 seconds run out. This stops the test then, before the later
  // checks lose their meaning.
  ASSERT_EQ(progress["phase"], "downloading");
  EXPECT_TRUE(harness_.dispatch("get_model_state").resolved);
  EXPECT_TRUE(harness_.dispatch("check_default_model").resolved);
  EXPECT_TRUE(harness_.dispatch("open_model_root").resolved);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(first.get().resolved);
  EXPECT_TRUE(second.get().resolved);
}

// A move asked for during a download waits for it, then takes the fresh files along.
TEST_F(ModelCommandsOnTwoWorkers, AMoveDuringADownloadWaitsAndMovesTheNewFiles) {
  hub_.throttle_all(20000);
  auto download = harness_.dispatch_async("download_model", {{"modelId", "sensevoice-small"}, {"repair", false}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const auto downloading = [&] {
    const auto progress = harness_.dispatch("get_model_download_progress").value();
    return progress.is_object() && progress["phase"] == "downloading";
  };
  while (std::chrono::steady_clock::now() < deadline && !downloading()) std::this_thread::sleep_for(5ms);
  const fs::path target = dir_ / "moved";
  // Sent only after the download was seen in its downloading phase, so the move has to queue
  // behind it rather than run first.
  auto move = harness_.dispatch_async("change_model_root", {{"newRoot", target.string()}});
  ASSERT_EQ(download.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(download.get().resolved);
  ASSERT_EQ(move.wait_for(60s), std::future_status::ready);
  const auto moved = move.get();
  ASSERT_TRUE(moved.resolved) << moved.text;
  // The model's own directory did not exist before this download, so its place in the list proves
  // that the move looked at the disk after the download ended.
  EXPECT_EQ(moved.value()["moved_repositories"],
            Json::parse(R"(["speech_fsmn_vad_zh-cn-16k-common-onnx", "speech_campplus_sv_zh-cn_16k-common-onnx",
                            "SenseVoiceSmall-onnx"])"));
  EXPECT_FALSE(fs::exists(root() / "SenseVoiceSmall-onnx"));
  EXPECT_TRUE(harness_.dispatch("check_default_model").value()["ready"]);
  // The download's state change came before the move's.
  const auto changes = events(kStateChangedEvent);
  // One change from the download and one from the move.
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(events(kDownloadEvent).back()["phase"], "completed");
}

// A state query during a move waits for the copy and then answers the old
// root; commands that need no model files answer meanwhile. The copy is held
// inside its first hash until the test lets it go.
TEST_F(ModelCommandsOnTwoWorkers, AStateQueryDuringAMoveWaitsThenAnswersTheOldRoot) {
  fixture::install_model(root(), "sensevoice-small");
  // Lets the hook and the test meet: "reached" tells the test that the copy is inside its first
  // hash, and "released" lets the hook go on. The shared future is initialised from "release", so
  // it has to be declared after it.
  struct Gate {
    std::atomic<bool> entered = false;
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  // Only the first hash read blocks; the exchange sends later reads straight through, and it also
  // keeps set_value from being called twice, which would throw. The hook shares ownership of the
  // gate, so the gate lives as long as the hook may use it.
  testing::set_hash_read_hook([gate] {
    if (gate->entered.exchange(true)) return;
    gate->reached.set_value();
    gate->released.wait();
  });
  bool released = false;
  // May be called both by the test and by the cleanup. The flag makes the second call do nothing,
  // since a promise can be fulfilled only once.
  const auto release = [&] {
    if (!std::exchange(released, true)) gate->release.set_value();
  };
  // Runs on every way out, including a failed ASSERT. It first frees a copy that is still blocked
  // in the hook, then removes the hook so that later tests hash normally.
  struct Cleanup {
    std::function<void()> release;
    ~Cleanup() {
      release();
      testing::set_hash_read_hook(nullptr);
    }
  } cleanup{release};

  const fs::path target = dir_ / "moved";
  auto move = harness_.dispatch_async("change_model_root", {{"newRoot", target.string()}});
  // After this the move is known to be in the middle of its copy, so no sleep is needed to get the
  // timing right.
  ASSERT_EQ(gate->reached.get_future().wait_for(60s), std::future_status::ready);
  // Sent asynchronously because it has to wait for the copy. A plain dispatch would block the test
  // before it could release the gate.
  auto state = harness_.dispatch_async("get_model_state");
  EXPECT_TRUE(harness_.dispatch("get_model_download_progress").resolved);
  // The copy holds the model files: the query cannot have been answered.
  EXPECT_EQ(state.wait_for(0ms), std::future_status::timeout);
  release();
  ASSERT_EQ(state.wait_for(60s), std::future_status::ready);
  const auto answered = state.get();
  ASSERT_TRUE(answered.resolved) << answered.text;
  // The query was made before the move had finished, so it reports the old root. The last check
  // asks again after the move and gets the new one.
  EXPECT_EQ(answered.value()["model_root"], root().string());
  ASSERT_EQ(move.wait_for(60s), std::future_status::ready);
  const auto moved = move.get();
  ASSERT_TRUE(moved.resolved) << moved.text;
  EXPECT_EQ(harness_.dispatch("get_model_state").value()["model_root"], fs::canonical(target).string());
}

}  // namespace
}  // namespace pmx::model
