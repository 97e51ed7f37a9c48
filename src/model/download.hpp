#pragma once
// Bringing catalogue files into their model directories: ranked sources with a
// short speed probe, resumable partial files whose digest is computed as the
// bytes arrive, retries per source, and the copy from shipped models.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/catalog.hpp"
#include "model/download_events.hpp"
#include "model/error.hpp"

namespace pmx::net {
class HttpClient;
}

namespace pmx::model {

class ModelManager;

// Waits, time-outs and throttles of downloads; tests shrink them.
struct DownloadConfig {
  std::chrono::milliseconds retry_wait_unit{2000};  // the n-th failure waits n units
  std::uint32_t max_failures = 5;                   // in a row without progress
  std::chrono::milliseconds idle_timeout{30000};    // no byte for this long fails an attempt
  std::chrono::milliseconds probe_window{3000};     // measured after the first piece
  std::chrono::milliseconds probe_deadline{10000};  // the whole probe
  std::uint64_t probe_max_bytes = 1024 * 1024;
  std::chrono::milliseconds event_interval{200};    // "downloading" events per file
  std::size_t writer_queue_bytes = 8 * 1024 * 1024; // pieces waiting for the writer
};

// Index 0 the primary address, index 1 the mirror when the model has one.
std::vector<std::string> sources(const CatalogModel& model, const CatalogFile& file);

// Bytes per second measured after the first piece; 0 when nothing
// measurable arrived. Never fails.
double probe_speed(const net::HttpClient& client, const std::string& url, std::uint64_t probe_size,
                   const DownloadConfig& config);
// The mirror goes first only when it measured at least 1.5 times the primary.
std::vector<std::size_t> order_from_rates(const std::vector<double>& rates);
// Probes every source of the model's largest file at once and logs the result.
std::vector<std::size_t> rank_sources(const net::HttpClient& client, const CatalogModel& model,
                                      const DownloadConfig& config);

using ProgressSink = std::function<void(const ModelDownloadEvent& model_level)>;

// One catalogue directory's worth of downloading within one job.
class DirectoryDownload {
 public:
  DirectoryDownload(const ModelManager& manager, const CatalogModel& model, std::filesystem::path model_dir,
                    std::optional<std::filesystem::path> shipped_dir, bool repair, ProgressSink on_progress);

  // Verified in place, copied from the shipped models, or fetched.
  std::expected<void, ModelError> download_one_file(const CatalogFile& file, ModelDownloadEvent& event);

 private:
  // `attempt` numbers the fetches of one file across all its sources.
  std::expected<void, ModelError> download_from_source(const std::string& url, const CatalogFile& file,
                                                       const std::filesystem::path& partial,
                                                       const ModelDownloadEvent& event, std::uint32_t& attempt);
  // A "retrying" event for the coming attempt, counting the partial file's bytes.
  void report_retry(const ModelDownloadEvent& event, const std::filesystem::path& partial, std::uint32_t attempt);
  std::expected<void, ModelError> finalise(const CatalogFile& file, const std::filesystem::path& partial);

  const ModelManager& manager_;
  const CatalogModel& model_;
  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> shipped_dir_;
  bool repair_;
  ProgressSink on_progress_;
  std::optional<std::vector<std::size_t>> order_;
};

// The partial file of a catalogue file: its name followed by ".download".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// Ends every running download at its next piece or retry, for good: called
// when the program exits, so a download never holds the exit.
void stop_all_downloads();
// Deletes a partial file; failures other than "not found" are only logged.
void discard(const std::filesystem::path& path);
// Copies a shipped file into the partial file and proves it.
std::expected<void, ModelError> copy_one_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination, const CatalogFile& file);

}  // namespace pmx::model
