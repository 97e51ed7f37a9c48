// The crash hook. A crash record is built and written on the failing thread.
// The same code serves panic(), std::terminate and fatal signals, so it is
// async-signal-safe throughout: preallocated buffers, no allocation, no locks,
// only system calls (the record is appended with one write and fsynced).
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "diagnostics/diagnostics.hpp"

#ifndef PMX_APP_VERSION
#define PMX_APP_VERSION "0.0.0"
#endif

namespace pmx::diagnostics {
namespace fs = std::filesystem;
namespace {

#if defined(__x86_64__)
constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kPlatform = "linux-aarch64";
#else
constexpr std::string_view kPlatform = "linux-unknown";
#endif

constexpr std::size_t kRecordCapacity = 64 * 1024;
constexpr std::size_t kMaxMessageBytes = 16 * 1024;
constexpr int kRecordSlots = 4;  // threads that may fail at the same moment
constexpr int kMaxFrames = 128;
constexpr std::array kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Everything the hook reads while failing, fixed at install time.
struct HookState {
  char primary[PATH_MAX] = {};
  char fallback[PATH_MAX] = {};
  bool use_fallback = false;
  char process_name[16] = {};
  std::terminate_handler previous_terminate = nullptr;
  std::array<struct sigaction, kFatalSignals.size()> previous_actions{};
};

HookState hook;
std::atomic<bool> installed{false};
std::once_flag INSTALL_PANIC_HOOK;

alignas(64) char record_slots[kRecordSlots][kRecordCapacity];
std::atomic<int> next_record_slot{0};
alignas(16) char alternate_stack[64 * 1024];

// Set once a thread has written its record, so that the abort which follows a
// panic or terminate does not write a second one from the signal handler.
__attribute__((tls_model("initial-exec"))) thread_local bool record_written = false;
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t thread_number = 0;
std::atomic<std::uint64_t> next_thread_number{1};

// Process-unique, assigned on first use; never the kernel's thread id.
std::uint64_t current_thread_number() {
  if (thread_number == 0) thread_number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return thread_number;
}

// Appends to a fixed buffer, truncating silently when full.
class RecordWriter {
 public:
  RecordWriter(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void put(std::string_view text) {
    const std::size_t n = std::min(text.size(), capacity_ - size_);
    std::memcpy(buffer_ + size_, text.data(), n);
    size_ += n;
  }
  void put_decimal(std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && size_ < capacity_) buffer_[size_++] = digits[--n];
  }
  char* spare() { return buffer_ + size_; }
  std::size_t spare_size() const { return capacity_ - size_; }
  void grow(std::size_t n) { size_ += std::min(n, spare_size()); }
  std::string_view text() const { return {buffer_, size_}; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

struct Failure {
  const std::source_location* where = nullptr;  // null: no position known
  std::string_view message;
};

void put_thread_name(RecordWriter& out) {
  if (::syscall(SYS_gettid) == ::getpid()) {
    out.put("main");
    return;
  }
  // Threads inherit the process's name; only one set on purpose counts.
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0' || std::strncmp(name, hook.process_name, 16) == 0) {
    out.put("<unnamed>");
  } else {
    out.put(std::string_view(name, ::strnlen(name, sizeof name)));
  }
}

void put_backtrace(RecordWriter& out) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // backtrace_symbols_fd does not allocate; a memory file turns its output
  // into bytes of the record.
  const int fd = ::memfd_create("pelmarotix-backtrace", MFD_CLOEXEC);
  if (fd >= 0) {
    ::backtrace_symbols_fd(frames, count, fd);
    if (::lseek(fd, 0, SEEK_SET) == 0) {
      for (;;) {
        const ssize_t n = ::read(fd, out.spare(), out.spare_size());
        if (n > 0) {
          out.grow(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    ::close(fd);
    return;
  }
  for (int i = 0; i < count; ++i) {
    char hex[2 + 16 + 1] = "0x";
    auto value = reinterpret_cast<std::uintptr_t>(frames[i]);
    for (int d = 15; d >= 0; --d, value >>= 4) hex[2 + d] = "0123456789abcdef"[value & 0xf];
    out.put("  ");
    out.put(std::string_view(hex, 18));
    out.put("\n");
  }
}

std::string_view build_record(RecordWriter& out, const Failure& failure) {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t millis =
      now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;

  out.put("--- panic ---\ntimestamp_ms=");
  out.put_decimal(millis);
  out.put("\napp_version=" PMX_APP_VERSION "\nplatform=");
  out.put(kPlatform);
  out.put("\npid=");
  out.put_decimal(static_cast<std::uint64_t>(::getpid()));
  out.put("\nthread=");
  put_thread_name(out);
  out.put("\nthread_id=ThreadId(");
  out.put_decimal(current_thread_number());
  out.put(")\nlocation=");
  if (failure.where) {
    out.put(failure.where->file_name());
    out.put(":");
    out.put_decimal(failure.where->line());
    out.put(":");
    out.put_decimal(failure.where->column());
  } else {
    out.put("<unknown>");
  }
  out.put("\nmessage=");
  out.put(failure.message.substr(0, kMaxMessageBytes));
  out.put("\nbacktrace:\n");
  put_backtrace(out);
  return out.text();
}

bool append_and_sync_raw(const char* path, std::string_view bytes);

void write_record(const Failure& failure) {
  if (!installed.load(std::memory_order_acquire) || record_written) return;
  record_written = true;
  const int slot = next_record_slot.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kRecordSlots) return;  // too many simultaneous failures: this record is lost
  RecordWriter out(record_slots[slot], kRecordCapacity - 1);
  std::string_view record = build_record(out, failure);
  if (!record.ends_with('\n')) {
    record_slots[slot][record.size()] = '\n';
    record = std::string_view(record_slots[slot], record.size() + 1);
  }
  // The raw form: converting the prepared paths to a path object would allocate,
  // and the failure may be inside the allocator.
  if (!append_and_sync_raw(hook.primary, record) && hook.use_fallback) append_and_sync_raw(hook.fallback, record);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  char text[64] = "fatal signal ";
  std::strcat(text, signal_name(signal));
  write_record(Failure{nullptr, text});

  std::size_t index = 0;
  while (index < kFatalSignals.size() && kFatalSignals[index] != signal) ++index;
  struct sigaction previous{};
  if (index < kFatalSignals.size()) previous = hook.previous_actions[index];
  const bool has_function = (previous.sa_flags & SA_SIGINFO)
                                ? previous.sa_sigaction != nullptr
                                : previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
  if (!has_function) {
    // Back to the default action; the signal comes again (re-raised, or the
    // faulting instruction re-runs) once this handler returns.
    previous = {};
    previous.sa_handler = SIG_DFL;
    sigemptyset(&previous.sa_mask);
  }
  ::sigaction(signal, &previous, nullptr);
  errno = saved_errno;
  if (has_function) {
    if (previous.sa_flags & SA_SIGINFO)
      previous.sa_sigaction(signal, info, context);
    else
      previous.sa_handler(signal);
    return;
  }
  if (info == nullptr || info->si_code <= 0) ::raise(signal);  // sent, not a fault
}

void on_terminate() {
  std::string text;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (const std::string& s) {
      text = s;
    } catch (const char* s) {
      text = s ? s : "";
    } catch (...) {
      text = "<non-string panic payload>";
    }
  } else {
    text = "terminate called without an active exception";
  }
  write_record(Failure{nullptr, text});
  if (hook.previous_terminate) hook.previous_terminate();
  std::abort();
}

bool copy_path(char (&out)[PATH_MAX], const fs::path& path) {
  const std::string& native = path.native();
  if (native.size() >= PATH_MAX) return false;
  std::memcpy(out, native.c_str(), native.size() + 1);
  return true;
}

void read_process_name(char (&out)[16]) {
  const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = ::read(fd, out, sizeof out - 1);
  ::close(fd);
  if (n <= 0) return;
  out[n] = '\0';
  if (char* newline = std::strchr(out, '\n')) *newline = '\0';
}

// Creates every missing directory of `dir` (a writable copy). Signal-safe.
bool create_directories(char* dir) {
  const std::size_t length = std::strlen(dir);
  for (std::size_t i = 1; i <= length; ++i) {
    if (dir[i] != '/' && dir[i] != '\0') continue;
    const char saved = dir[i];
    dir[i] = '\0';
    const bool made = ::mkdir(dir, 0777) == 0 || errno == EEXIST;
    dir[i] = saved;
    if (!made) return false;
  }
  struct stat st{};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool append_and_sync_raw(const char* path, std::string_view bytes) {
  const std::size_t length = std::strlen(path);
  if (length == 0 || length >= PATH_MAX || path[length - 1] == '/') return false;
  if (const char* slash = std::strrchr(path, '/'); slash && slash != path) {
    char dir[PATH_MAX];
    std::memcpy(dir, path, static_cast<std::size_t>(slash - path));
    dir[slash - path] = '\0';
    if (!create_directories(dir)) return false;
  }
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return false;
  }
  return ::close(fd) == 0 || errno == EINTR;
}

void install_once(const fs::path& primary, const fs::path& fallback) {
  const bool primary_fits = copy_path(hook.primary, primary);
  hook.use_fallback = copy_path(hook.fallback, fallback) && !(primary_fits && primary == fallback);
  read_process_name(hook.process_name);

  // The first backtrace loads the unwinder; do it now, not while failing.
  void* warm[4];
  ::backtrace(warm, 4);
  current_thread_number();

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);  // lets the installing thread record a stack overflow

  installed.store(true, std::memory_order_release);
  hook.previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kFatalSignals[i], &action, &hook.previous_actions[i]);
  }
}

}  // namespace

std::optional<fs::path> default_log_dir(std::string_view identifier) {
  fs::path data_dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    data_dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data_dir = fs::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return data_dir / identifier / "logs";
}

fs::path temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

namespace {
// The file name is built by appending: GCC 12 reports a false -Warray-bounds
// for a literal appended to a temporary string here.
fs::path fallback_crash_path(std::string_view identifier) {
  std::string name(identifier);
  name += "-crash.log";
  return temp_dir() / name;
}
}  // namespace

void install_panic_hook(std::string_view identifier) {
  const auto log_dir = default_log_dir(identifier);
  const fs::path primary = (log_dir ? *log_dir : temp_dir()) / kCrashFileName;
  install_panic_hook_with_paths(primary, fallback_crash_path(identifier));
}

void install_crash_hook(const fs::path& log_dir) {
  const fs::path primary = (log_dir.empty() ? temp_dir() : log_dir) / kCrashFileName;
  install_panic_hook_with_paths(primary, fallback_crash_path(kAppIdentifier));
}

void install_panic_hook_with_paths(const fs::path& primary, const fs::path& fallback) {
  std::call_once(INSTALL_PANIC_HOOK, [&] { install_once(primary, fallback); });
}

bool append_and_sync(const fs::path& path, std::string_view bytes) {
  return path.native().size() < PATH_MAX && append_and_sync_raw(path.c_str(), bytes);
}

void panic(std::string_view message, std::source_location where) {
  record_panic(message, where);
  std::abort();
}

void record_panic(std::string_view message, std::source_location where) {
  write_record(Failure{&where, message});
  // The standard failure report follows the record, as for any other crash.
  char name_buffer[32];
  RecordWriter name(name_buffer, sizeof name_buffer);
  put_thread_name(name);
  const std::string report = "thread '" + std::string(name.text()) + "' panicked at " + where.file_name() + ":" +
                             std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n" +
                             std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
}

}  // namespace pmx::diagnostics
