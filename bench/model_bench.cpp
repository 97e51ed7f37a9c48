// Model files: hashing a file in the page cache against `sha256sum` and
// `openssl dgst -sha256`; the model state with every directory verified; a
// download from the fake hub against `curl -s -o` and a hash pass; moving the
// model root against `mv`, `cp -r` and hash passes. All in one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "model/download.hpp"
#include "model/migration.hpp"
#include "model/model_manager.hpp"
#include "support/fake_hub.hpp"
#include "model/catalog.hpp"
#include "model/model_service.hpp"
#include "model/verification.hpp"
#include "settings/settings_manager.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives each benchmark an empty directory of its own, named after the benchmark and the process
// id. Leftovers under that name are deleted first, and the caller removes the directory at its
// end. The benchmarks below fill it with generated weights, time the model code and the command
// line tools on the same bytes with `seconds_of` and `run_tool`, and report sums over the
// iterations as speeds and ratios.
fs::path scratch(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("pmx-model-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Wall time by the steady clock, so waiting for disk and child processes counts. An exception from
// `work` passes through and no time is returned.
double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs through the shell, so a tool's time includes starting the shell and the tool. Callers put
// paths in single quotes. The redirection binds to the last command of an `&&` chain only, and
// error output stays visible. Any non-zero status throws, so a failed tool can't pass for a fast
// one.
void run_tool(const std::string& command) {
  if (std::system((command + " >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void BM_HashAgainstTools(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(pmx::bench::scaled(1L << 30, 16L << 20));
  const fs::path dir = scratch("hash");
  const fs::path file = dir / "weights.bin";
  {
    std::ofstream out(file, std::ios::binary);
    // A fixed seed gives the same bytes in each run.
    std::mt19937_64 random(7);
    // 131 072 words of 8 bytes, so one block is 1 MiB. The loop writes whole blocks only, which
    // fits both sizes exactly: 1024 blocks for 1 GiB and 16 for the smoke run.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  (void)pmx::model::sha256_file(file);  // warm the page cache
  double ours = 0, sha256sum = 0, openssl = 0;
  for (auto _ : state) {
    // DoNotOptimize keeps the otherwise unused digest from being optimised away.
    ours += seconds_of([&] { benchmark::DoNotOptimize(pmx::model::sha256_file(file)); });
    sha256sum += seconds_of([&] { run_tool("sha256sum '" + file.string() + "'"); });
    openssl += seconds_of([&] { run_tool("openssl dgst -sha256 '" + file.string() + "'"); });
  }
  const double n = static_cast<double>(state.iterations());
  // Decimal megabytes: 1 GiB counts as 1073.7 MB.
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MBps"] = mb * n / ours;
  state.counters["sha256sum_MBps"] = mb * n / sha256sum;
  state.counters["openssl_MBps"] = mb * n / openssl;
  // Tool time over our time, so larger is better for us: 6 s against 3 s gives 2.
  state.counters["x_sha256sum"] = sha256sum / ours;  // target at least 2
  state.counters["x_openssl"] = openssl / ours;      // target at least 0.9
  fs::remove_all(dir);
}
BENCHMARK(BM_HashAgainstTools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every catalogue directory present and verified; each call costs status
// reads and one open per file (target under 5 ms).
void BM_ModelStateAllVerified(benchmark::State& state) {
  const fs::path dir = scratch("state");
  const fs::path root = dir / "models";
  auto catalog = pmx::model::Catalog::with_test_files(pmx::model::HubConfig::build_defaults(), PMX_TEST_CATALOG);
  if (!catalog) {
    state.SkipWithError("no test catalogue");
    return;
  }
  // Lays the files out as root/model id/file name. This has to happen before the catalogue is
  // moved into the service below.
  for (const auto& model : catalog->models()) {
    fs::create_directories(root / model.id);
    for (const auto& file : model.files)
      fs::copy_file(fs::path(PMX_TEST_CATALOG_FILES) / model.id / file.name, root / model.id / file.name);
  }
  pmx::settings::AppSettings app;
  app.model.model_root = root;
  app.model.default_asr_model_id = "sensevoice-small";
  auto settings = std::make_shared<pmx::settings::SettingsManager>(dir / "settings.json", app);
  auto service = pmx::model::ModelService::create(settings, std::nullopt,
                                                  std::make_shared<const pmx::model::Catalog>(std::move(*catalog)));
  // The first state call runs here, untimed. It proves the set-up works and keeps any first-call
  // cost out of the loop.
  if (!service || !(*service)->state()) {
    state.SkipWithError("state failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*service)->state());
  fs::remove_all(dir);
}
BENCHMARK(BM_ModelStateAllVerified)->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- downloads and moves ----------------------------------------------------

namespace {

// The highest resident size so far, in KiB. From "VmHWM:    5120 kB" the first six characters are
// cut, and stoull skips the blanks and stops at the unit, giving 5120. Returns 0 if the line is
// absent.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// Reads name and number pairs until the wanted name, colon included. The kernel counts here what
// this process caused to be written to storage, so the work of tools started by `run_tool` is not
// in it. Returns 0 if the file can't be read.
std::uint64_t bytes_written_by_us() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return 0;
}

// Fills the file block by block and cuts the last block to the exact size: 2.5 MiB is written as
// 1, 1 and 0.5 MiB. The same seed gives the same content. The stream closes on return, so a caller
// can hash the file at once.
void write_random(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t written = 0; written < bytes;) {
    for (auto& word : block) word = random();
    const std::size_t n = std::min(bytes - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// A test catalogue whose detector entry is one large file.
fs::path bench_catalog(const fs::path& dir, const fs::path& files_dir, std::size_t bytes) {
  // The benchmarks look the model up by this same id, so the strings have to stay equal.
  const auto vad = std::string("speech_fsmn_vad_zh-cn-16k-common-onnx");
  fs::create_directories(files_dir / vad);
  const fs::path weights = files_dir / vad / "weights.bin";
  write_random(weights, bytes, 11);
  auto text = nlohmann::json::parse(std::ifstream(PMX_TEST_CATALOG));
  for (auto& model : text["models"]) {
    if (model["id"] != vad) continue;
    // Replaces the file list with a single entry. Size and digest are taken from the file just
    // written, so a correct download passes its check.
    model["files"] = nlohmann::json::array(
        {{{"name", "weights.bin"}, {"revision", "r"}, {"size", bytes}, {"sha256", *pmx::model::sha256_file(weights)}}});
  }
  // The other models are linked, not copied, to keep the set-up cheap. The large model is left out
  // because its directory already exists here. A link stores the path as given, so
  // PMX_TEST_CATALOG_FILES has to be absolute for the links to resolve.
  for (const auto& entry : fs::directory_iterator(PMX_TEST_CATALOG_FILES))
    if (entry.path().filename() != vad) fs::create_directory_symlink(entry.path(), files_dir / entry.path().filename());
  const fs::path out = dir / "catalog.json";
  // The temporary stream is closed at the end of this statement, so the catalogue is complete
  // before its path is returned.
  std::ofstream(out) << text.dump();
  return out;
}

void BM_DownloadAgainstCurl(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(pmx::bench::scaled(1L << 30, 8L << 20));
  const fs::path dir = scratch("download");
  const fs::path catalog_json = bench_catalog(dir, dir / "files", bytes);
  pmx::test::FakeHub hub(catalog_json, dir / "files");
  auto manager = pmx::model::ModelManager::create(hub.catalog()).value();
  const auto& model = *hub.catalog()->find_model("speech_fsmn_vad_zh-cn-16k-common-onnx").value();
  // The only file of this model, since `bench_catalog` replaced the list.
  const auto& file = model.files.front();
  double ours = 0, curl = 0, curl_durable = 0, openssl = 0;
  std::uint64_t events = 0, rss_growth = 0;
  for (auto _ : state) {
    const fs::path root = dir / "models";
    // Without this the second iteration would find the finished file of the first.
    fs::remove_all(root);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Writing 5 to clear_refs sets the peak back to the current resident size, so this reading is
    // the baseline for the growth measured after the download.
    const std::uint64_t rss_before = peak_rss_kib();
    pmx::model::DirectoryDownload download(*manager, model, root / model.id, std::nullopt, false,
                                           [&](const pmx::model::ModelDownloadEvent& e) {
                                             // Adds 1 for a progress event of this phase and 0 for
                                             // the others.
                                             events += e.phase == pmx::model::ModelDownloadPhase::Downloading;
                                           });
    pmx::model::ModelDownloadEvent event;
    run_tool("sync");  // nobody else's dirty pages in our final flush
    ours += seconds_of([&] {
      if (!download.download_one_file(file, event)) throw std::runtime_error("download failed");
    });
    // Keeps the largest growth of any iteration, not a sum.
    rss_growth = std::max(rss_growth, peak_rss_kib() - rss_before);
    const fs::path copy = dir / "curl.bin";
    curl += seconds_of([&] { run_tool("curl -s -o '" + copy.string() + "' '" + file.url + "'"); });
    // Hashes the copy curl has just written, so it reads from the page cache and has to run before
    // the copy is removed.
    openssl += seconds_of([&] { run_tool("openssl dgst -sha256 '" + copy.string() + "'"); });
    fs::remove(copy);
    // The like-for-like reference: ours forces the finished file to disk
    // before it takes its name, curl alone leaves it in the page cache.
    run_tool("sync");
    curl_durable += seconds_of([&] {
      run_tool("curl -s -o '" + copy.string() + "' '" + file.url + "' && sync --data '" + copy.string() + "'");
    });
    fs::remove(copy);
    run_tool("sync");
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MBps"] = mb * n / ours;
  state.counters["curl_MBps"] = mb * n / curl;
  state.counters["openssl_MBps"] = mb * n / openssl;
  state.counters["curl_durable_MBps"] = mb * n / curl_durable;
  // Our speed over the slower of curl and openssl (times: the larger of the two).
  state.counters["x_lower"] = ours > 0 ? std::max(curl, openssl) / ours : 0;  // target >= 0.9
  // Both times include forcing the data to disk, unlike the plain curl figure.
  state.counters["x_curl_durable"] = ours > 0 ? curl_durable / ours : 0;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_growth) / 1024.0;              // target < 32
  state.counters["events_per_s"] = static_cast<double>(events) / ours;                            // target <= 5
  fs::remove_all(dir);
}
BENCHMARK(BM_DownloadAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Resuming a download whose first half is already in the partial file,
// against `curl -C -` from the same half followed by `sync` (ours forces the
// finished file to disk), and plain `curl -C -`. Ratios are speeds: ours over
// the reference, per run ("_min" and "_median" of the runs).
void BM_ResumeAgainstCurl(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(pmx::bench::scaled(512L << 20, 8L << 20));
  const fs::path dir = scratch("resume");
  const fs::path catalog_json = bench_catalog(dir, dir / "files", bytes);
  pmx::test::FakeHub hub(catalog_json, dir / "files");
  auto manager = pmx::model::ModelManager::create(hub.catalog()).value();
  const auto& model = *hub.catalog()->find_model("speech_fsmn_vad_zh-cn-16k-common-onnx").value();
  const auto& file = model.files.front();
  const fs::path source = dir / "files" / model.id / file.name;
  // Copies the true file and cuts it, so the kept half is a correct prefix: 256 MiB of 512.
  // Overwriting is allowed because the second call in an iteration meets the file that curl has
  // already completed.
  const auto half_into = [&](const fs::path& to) {
    fs::copy_file(source, to, fs::copy_options::overwrite_existing);
    fs::resize_file(to, bytes / 2);
  };
  std::vector<double> x_durable, x_plain;
  double ours = 0, durable = 0, plain = 0, head = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = dir / "models";
    fs::remove_all(root);
    fs::create_directories(root / model.id);
    // The half has to lie under the name the download uses for its partial file; otherwise there
    // would be nothing to resume.
    half_into(pmx::model::partial_path(root / model.id / file.name));
    const fs::path copy = dir / "curl.bin";
    run_tool("sync");
    state.ResumeTiming();
    const auto started = Clock::now();
    // Set once, at the first Downloading event, and left empty if none comes.
    std::optional<Clock::time_point> answered;
    pmx::model::DirectoryDownload download(*manager, model, root / model.id, std::nullopt, false,
                                           [&](const pmx::model::ModelDownloadEvent& e) {
                                             if (!answered && e.phase == pmx::model::ModelDownloadPhase::Downloading)
                                               answered = Clock::now();
                                           });
    pmx::model::ModelDownloadEvent event;
    event.phase = pmx::model::ModelDownloadPhase::Verifying;  // the job's own first event
    // Times the file transfer alone. `started` was taken before the download object was built, so
    // the time to the answer also covers building it.
    const double ours_once = seconds_of([&] {
      if (!download.download_one_file(file, event)) throw std::runtime_error("download failed");
    });
    state.PauseTiming();
    half_into(copy);
    run_tool("sync");
    const double durable_once = seconds_of([&] {
      run_tool("curl -s -C - -o '" + copy.string() + "' '" + file.url + "' && sync --data '" + copy.string() + "'");
    });
    // curl takes its offset from the size of the local file, and the run before has completed it,
    // so it has to be cut back to half.
    half_into(copy);
    run_tool("sync");
    const double plain_once = seconds_of([&] { run_tool("curl -s -C - -o '" + copy.string() + "' '" + file.url + "'"); });
    fs::remove(copy);
    run_tool("sync");
    state.ResumeTiming();
    ours += ours_once;
    if (answered) head += std::chrono::duration<double>(*answered - started).count();
    durable += durable_once;
    plain += plain_once;
    // One ratio per run, so a single slow run can't hide inside a sum.
    x_durable.push_back(durable_once / ours_once);
    x_plain.push_back(plain_once / ours_once);
  }
  // Sorting makes the front the worst ratio and the middle the median: index 2 of the 5 runs.
  std::sort(x_durable.begin(), x_durable.end());
  std::sort(x_plain.begin(), x_plain.end());
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  // From the start of the resume to the answer to its range request: the
  // part already there must not be read before the rest is asked for.
  state.counters["to_answer_ms"] = head * 1000 / n;
  state.counters["curl_sync_s"] = durable / n;
  state.counters["curl_s"] = plain / n;
  state.counters["x_curl_sync_min"] = x_durable.front();  // target >= 0.9
  state.counters["x_curl_sync_median"] = x_durable[x_durable.size() / 2];
  state.counters["x_curl_min"] = x_plain.front();
  state.counters["x_curl_median"] = x_plain[x_plain.size() / 2];
  fs::remove_all(dir);
}
BENCHMARK(BM_ResumeAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A model root spread over the catalogue directories of the test catalogue
// (PMX_BENCH_MIGRATION_MIB, default 2048), moved on one file system and to
// /dev/shm, against mv, cp -r and two hash passes over the folder.
void BM_MoveModelRoot(benchmark::State& state) {
  const char* size_env = std::getenv("PMX_BENCH_MIGRATION_MIB");
  // The variable is in MiB and the shift turns it into bytes: 2048 becomes 2 147 483 648. It
  // replaces only the full size; the smoke run keeps its 8 MiB.
  const std::size_t total = static_cast<std::size_t>(
      pmx::bench::scaled(size_env ? std::atol(size_env) : 2048, 8)) << 20;
  const fs::path dir = scratch("move");
  auto text = nlohmann::json::parse(std::ifstream(PMX_TEST_CATALOG));
  // Integer division: a remainder is dropped, so the root can be a few bytes smaller than `total`.
  const std::size_t per_model = total / text["models"].size();
  fs::create_directories(dir / "files");
  std::uint64_t seed = 1;
  for (auto& model : text["models"]) {
    const std::string id = model["id"];
    fs::create_directories(dir / "files" / id);
    const fs::path weights = dir / "files" / id / "weights.bin";
    // A new seed for each model, so no two weight files have the same content.
    write_random(weights, per_model, seed++);
    model["files"] = nlohmann::json::array(
        {{{"name", "weights.bin"}, {"revision", "r"}, {"size", per_model}, {"sha256", *pmx::model::sha256_file(weights)}}});
  }
  std::ofstream(dir / "catalog.json") << text.dump();
  const auto catalog =
      pmx::model::Catalog::with_test_files(pmx::model::HubConfig::build_defaults(), dir / "catalog.json").value();
  // A memory file system on Linux, so a move there crosses file systems and can't be done by
  // renaming.
  const fs::path shm = fs::path("/dev/shm") / ("pmx-model-bench-" + std::to_string(::getpid()));
  double same = 0, across = 0, mv = 0, cp = 0, hash2 = 0;
  std::uint64_t written_same = 0;
  for (auto _ : state) {
    // Rebuilds the old root from the untouched files. Each move consumes it, so this has to run
    // before the next one.
    const auto fresh_root = [&] {
      fs::remove_all(dir / "old");
      fs::copy(dir / "files", dir / "old", fs::copy_options::recursive);
    };
    fresh_root();
    // Two full read passes as the reference. They change nothing, so the first move can use the
    // same root without a rebuild.
    hash2 += seconds_of([&] {
      run_tool("find '" + (dir / "old").string() + "' -type f -exec openssl dgst -sha256 {} +");
      run_tool("find '" + (dir / "old").string() + "' -type f -exec openssl dgst -sha256 {} +");
    });
    // Copy, then delete the source, with both inside the measured time. Emptying the target comes
    // first, so an earlier result can't shorten the copy. Either failing step throws before the
    // old root is deleted.
    const auto move = [&](const fs::path& target) {
      fs::remove_all(target);
      const auto canonical = pmx::model::migration::create_canonical(target).value();
      if (!pmx::model::migration::copy_model_root(catalog, dir / "old", canonical)) throw std::runtime_error("copy");
      fs::remove_all(dir / "old");  // the clean-up
    };
    // Read right around the first move, so the set-up copies are not counted.
    const std::uint64_t before = bytes_written_by_us();
    same += seconds_of([&] { move(dir / "new"); });
    written_same += bytes_written_by_us() - before;
    fresh_root();
    across += seconds_of([&] { move(shm); });
    // Frees the memory and clears the name: `cp -r` into an existing directory would create
    // shm/old instead of the root itself.
    fs::remove_all(shm);
    fresh_root();
    mv += seconds_of([&] { run_tool("mv '" + (dir / "old").string() + "' '" + (dir / "mv").string() + "'"); });
    // Removed for the same reason, as a later `mv` would move the folder into it.
    fs::remove_all(dir / "mv");
    fresh_root();
    cp += seconds_of([&] { run_tool("cp -r '" + (dir / "old").string() + "' '" + shm.string() + "'"); });
    fs::remove_all(shm);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["same_fs_s"] = same / n;
  state.counters["across_fs_s"] = across / n;
  state.counters["x_same_vs_2hash"] = same / hash2;           // target <= 1.2
  // The reference is a plain copy plus both hash passes: 6 s against 2 s and 3 s gives 1.2, just
  // on target.
  state.counters["x_across_vs_cp_2hash"] = across / (cp + hash2);  // target <= 1.2
  state.counters["x_same_vs_mv"] = same / mv;
  state.counters["two_hash_s"] = hash2 / n;
  state.counters["cp_s"] = cp / n;
  state.counters["mv_s"] = mv / n;
  // Average per iteration in MiB, to be held against the size of the root.
  state.counters["same_fs_MiB_written"] = static_cast<double>(written_same) / n / (1 << 20);
  fs::remove_all(dir);
  // Lies outside the scratch directory, so it needs its own removal.
  fs::remove_all(shm);
}
BENCHMARK(BM_MoveModelRoot)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
