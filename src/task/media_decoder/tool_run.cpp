#include "task/media_decoder/tool_run.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/utf8.hpp"

namespace pmx::task::media_decoder {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::expected<ToolOutput, MediaDecodeError> run_to_end(const fs::path& tool, const std::vector<std::string>& args,
                                                       bool capture_stdout, const CancelCheck& cancelled,
                                                       std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
  auto child = ChildProcess::spawn(tool, args, capture_stdout ? ChildProcess::Output::Pipe : ChildProcess::Output::Null,
                                   ChildProcess::Output::Pipe);
  if (!child) return std::unexpected(spawn_failed(child.error()));
  // Both ends are explicit: the child is killed and reaped here, its pipes
  // closed with it when `child` goes.
  const auto stop = [&]() -> std::optional<MediaDecodeError> {
    if (cancelled && cancelled()) {
      child->kill_and_reap();
      return cancelled_error();
    }
    if (deadline && Clock::now() >= *deadline) {
      child->kill_and_reap();
      return tool_failed(
          fmt::format("{} did not end within {} ms", lossy_utf8(tool.filename().native()), limit->count()));
    }
    return std::nullopt;
  };
  const auto too_much = [&] {
    child->kill_and_reap();
    return tool_failed(
        fmt::format("{} wrote more than {} MiB", lossy_utf8(tool.filename().native()), kMaxToolOutput >> 20));
  };
  // Waits at most until the next look at `cancelled` or the deadline.
  const auto wait_ms = [&] {
    if (!deadline) return kCancelPollMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, kCancelPollMs));
  };

  ToolOutput output;
  // Both pipes are read together: a tool filling one while we wait on the other would stall.
  std::array<std::pair<UniqueFd*, std::string*>, 2> streams{{{&child->out(), &output.out}, {&child->err(), &output.err}}};
  std::array<char, 65536> buffer{};
  for (;;) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!*streams[i].first) continue;
      fds[count] = {streams[i].first->get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) break;
    if (auto stopped = stop()) return std::unexpected(std::move(*stopped));
    // A child that has ended leaves nothing to wait for: ending its group
    // closes the output that anything it started still holds.
    if (auto ended = child->try_wait(); !ended) return std::unexpected(failed("wait", ended.error().message()));
    const int ready = ::poll(fds.data(), count, wait_ms());
    if (ready < 0 && errno != EINTR) return std::unexpected(failed("read", std::strerror(errno)));
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      auto& [fd, sink] = streams[which[i]];
      // One byte past the bound tells a full stream from an overfull one.
      const auto room = kMaxToolOutput + 1 - sink->size();
      const auto n = ::read(fd->get(), buffer.data(), std::min(buffer.size(), room));
      if (n > 0) {
        sink->append(buffer.data(), static_cast<std::size_t>(n));
        if (sink->size() > kMaxToolOutput) return std::unexpected(too_much());
      } else if (n == 0 || errno != EINTR) {
        fd->reset();  // end of output (a read error ends the reading too)
      }
    }
  }
  // The output is closed; a child may still run on without it.
  for (;;) {
    auto status = child->try_wait();
    if (!status) return std::unexpected(failed("wait", status.error().message()));
    if (*status) {
      output.status = **status;
      return output;
    }
    if (auto stopped = stop()) return std::unexpected(std::move(*stopped));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, std::max(wait_ms(), 1))));
  }
}

}  // namespace pmx::task::media_decoder
