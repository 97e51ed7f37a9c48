/*
 * Serves a model catalog's files over loopback HTTP, with faults that a test can script per URL.
 * The constructor starts the server, points both hub addresses at it, loads the catalog and maps
 * each file's request target to a path on disk. answer() runs for each request: it takes what it
 * needs from the shared maps under the mutex, then builds a reply whose body is read later,
 * without the lock. Scripts, throttles and replaced contents can therefore be set between
 * requests.
 */
#include "support/fake_hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace pmx::test {
namespace {

std::string target_of(const std::string& url) {
  // "http://127.0.0.1:port/path?query" -> "/path?query"
  const auto scheme = url.find("://");
  // Starts after "://" so that the scheme's own slashes are not taken for the path. Without a
  // scheme the search starts at 0, and a bare "/path" comes back unchanged.
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Returns fewer bytes near the end of the file, and an empty string if it cannot be opened or
// read.
std::string read_range(const std::filesystem::path& path, std::uint64_t offset, std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(max, '\0');
  const ssize_t n = ::pread(fd, out.data(), max, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// "bytes=N-" or "bytes=N-M"; nullopt when absent or not understood.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  const auto dash = value.find('-');
  if (dash == std::string::npos) return std::nullopt;
  try {
    // For "bytes=100-199" the dash is at 9, so substr(6, 3) is "100" and the rest is "199". A
    // suffix range such as "bytes=-500" has no first number; stoull throws, and the request is
    // then answered with the whole file.
    const std::uint64_t first = std::stoull(value.substr(6, dash - 6));
    const std::string rest = value.substr(dash + 1);
    if (rest.empty()) return std::pair(first, std::optional<std::uint64_t>());
    return std::pair(first, std::optional<std::uint64_t>(std::stoull(rest)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

FakeHub::FakeHub(const std::filesystem::path& catalog_json, std::filesystem::path files_dir, model::HubConfig accounts)
    : files_dir_(std::move(files_dir)) {
  // Started first because the catalog needs its base URL. Requests can arrive from here on, which
  // is why files_ is filled under the lock.
  server_ = std::make_unique<net::testing::LoopbackServer>(
      [this](const net::testing::RecordedRequest& request) { return answer(request); });
  hubs_ = std::move(accounts);
  hubs_.primary_hub = server_->base_url();
  hubs_.mirror_hub = server_->base_url();
  auto catalog = model::Catalog::with_test_files(hubs_, catalog_json);
  if (!catalog) throw std::runtime_error("fake hub: " + catalog.error().debug());
  catalog_ = std::make_shared<const model::Catalog>(std::move(*catalog));
  std::lock_guard lock(mutex_);
  for (const auto& model : catalog_->models())
    for (const auto& file : model.files) {
      // The size comes from the catalog, not from the disk, so the file there has to match it.
      const Served served{files_dir_ / model.id / file.name, file.size};
      files_[target_of(file.url)] = served;
      // Both addresses share one path and size, but scripts and replaced contents are kept per
      // target.
      if (model.mirror_base) files_[target_of(*model.mirror_base + "/" + file.name)] = served;
    }
}

// The server's callback uses this object, so it is stopped before the members go.
FakeHub::~FakeHub() { server_->stop(); }

void FakeHub::script(const std::string& url, HubScript script) {
  std::lock_guard lock(mutex_);
  // Replaces the earlier script whole, including statuses not yet used.
  scripts_[target_of(url)] = std::move(script);
}

void FakeHub::throttle_all(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  throttle_ = bytes_per_second;
}

void FakeHub::replace_content(const std::string& url, std::string content) {
  std::lock_guard lock(mutex_);
  contents_[target_of(url)] = std::move(content);
}

std::vector<net::testing::RecordedRequest> FakeHub::requests_for(const std::string& file_name) const {
  std::vector<net::testing::RecordedRequest> out;
  for (auto& request : server_->requests())
    if (request.target.ends_with("/" + file_name) || request.target.ends_with("=" + file_name))
      out.push_back(std::move(request));
  return out;
}

net::testing::ScriptedReply FakeHub::answer(const net::testing::RecordedRequest& request) {
  net::testing::ScriptedReply reply;
  HubScript script;
  Served served;
  std::optional<std::string> content;
  std::uint64_t throttle = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(request.target);
    if (found == files_.end()) {
      reply.status = 404;
      reply.body = "not found";
      return reply;
    }
    served = found->second;
    // A reference, so that statuses and the redirect are used up in the stored script. With
    // statuses 503, 503 the first two requests fail and the third goes on to the redirect or the
    // file.
    auto& scripted = scripts_[request.target];
    if (!scripted.statuses.empty()) {
      reply.status = scripted.statuses.front();
      scripted.statuses.pop_front();
      reply.body = "scripted";
      return reply;
    }
    if (scripted.redirect_to) {
      reply.status = 302;
      reply.headers.emplace_back("Location", *scripted.redirect_to);
      scripted.redirect_to.reset();
      return reply;
    }
    script = scripted;
    // A URL's own rate wins over the general one; 0 means not set.
    throttle = script.bytes_per_second ? script.bytes_per_second : throttle_;
    if (const auto replaced = contents_.find(request.target); replaced != contents_.end()) content = replaced->second;
  }
  const std::uint64_t size = content ? content->size() : served.size;
  std::uint64_t first = 0;
  // Inclusive, as in HTTP ranges; the check keeps an empty file from wrapping below zero.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  bool partial = false;
  if (const auto range = request.header("range"); range && !script.ignore_range) {
    if (const auto parsed = parse_range(*range)) {
      // Also true for any range on an empty file.
      if (parsed->first >= size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return reply;
      }
      first = parsed->first;
      // A range past the end is clipped: 900-2000 of 1000 bytes becomes 900-999, with a length of
      // 100.
      if (parsed->second) last = std::min(*parsed->second, last);
      partial = true;
    }
  }
  reply.status = partial ? 206 : 200;
  if (partial) reply.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
  net::testing::ScriptedReply::Stream stream;
  stream.length = size == 0 ? 0 : last - first + 1;
  // Only the announced length grows; Content-Range and real_end keep the true values.
  if (script.one_byte_too_many) stream.length += 1;
  const std::uint64_t real_end = size == 0 ? 0 : last + 1;
  const auto path = served.path;
  // Captures copies because it runs after answer() has returned. The offset counts from the start
  // of the range, so first is added to get the place in the file.
  stream.read = [path, first, real_end, content](std::uint64_t offset, std::size_t max) -> std::string {
    const std::uint64_t at = first + offset;
    // For a whole file of 1000 bytes announced as 1001, offset 1000 lands here.
    if (at >= real_end) return std::string(max, 'x');  // the byte too many
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, real_end - at));
    if (content) return content->substr(static_cast<std::size_t>(at), n);
    return read_range(path, at, n);
  };
  stream.cut_after = script.cut_after;
  stream.bytes_per_second = throttle;
  reply.stream = std::move(stream);
  reply.stall_after_bytes = script.stall_after;
  reply.stall_for = script.stall_for;
  return reply;
}

}  // namespace pmx::test
