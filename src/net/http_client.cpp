/*
 * Runs HTTP exchanges on libcurl, each with its own easy and multi handle on the calling thread,
 * while the connections, DNS cache and TLS sessions sit in a locked pool shared by the client.
 * perform() sets up the handle, then alternates multi_perform with a bounded poll; the callbacks
 * record progress in an Exchange and pass the head and body on. When the loop ends, the flags in
 * the Exchange are consulted before libcurl's own result, because they know why a transfer was cut
 * short. HttpClient::create must have succeeded before anything here calls curl().
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "net/curl_library.hpp"

namespace pmx::net {
namespace {

// Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which would
// be undefined. Names of different length compare unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// Opened by the first HttpClient::create, which fails if it cannot be; every
// other use comes after one succeeded.
const CurlLibrary& curl() { return **curl_library(); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Everything one exchange's callbacks touch.
struct Exchange {
  const PerformOptions* options = nullptr;
  HttpResponse response;
  // Atomic because the stop callback may set it from another thread; the remaining fields are
  // touched only by the thread inside perform().
  std::atomic<bool> cancelled{false};
  long head_status = 0;  // of the latest reply head
  bool connected = false;
  // Set by the blank line that ends a head or by the first body bytes, and cleared again by a new
  // status line.
  bool head_done = false;
  bool too_large = false;
  bool sink_stopped = false;
  bool head_reported = false;
  bool timed_out = false;
  bool answered = false;  // a byte of the head or the body came
  // Body bytes accepted so far, counted for streamed bodies too, so that max_body holds for both.
  std::size_t received = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // Hands the final head to on_head once; false when the caller refused it.
  bool report_head() {
    if (head_reported) return true;
    // Set before the call, so on_head is not asked a second time even after it refused.
    head_reported = true;
    if (!options->on_head) return true;
    if (options->on_head(head_status, response.headers)) return true;
    sink_stopped = true;
    return false;
  }
};

// Called by libcurl once per header line, status line and closing blank line included. Returning n
// accepts the line; any other count would make libcurl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex.last_activity = std::chrono::steady_clock::now();
  ex.answered = true;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head (after 1xx or a followed redirect): forget the previous one.
    ex.response.headers.clear();
    ex.head_done = false;
    // Takes the digits after the first space: "HTTP/1.1 302 Found" gives 302, and so does "HTTP/2
    // 302" without a phrase.
    if (const auto sp = line.find(' '); sp != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      ex.head_status = status;
    }
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    ex.head_done = true;
    return n;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    ex.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
}

// Returning 0 for a non-empty chunk makes libcurl end the transfer with a write error. The flag
// set beforehand tells perform() the real reason.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  ex.head_done = true;
  ex.last_activity = std::chrono::steady_clock::now();
  ex.answered = true;
  // The head goes out before the size check, so on_head sees the status even when the first chunk
  // is already too large.
  if (!ex.report_head()) return 0;
  // Compares with the room left. With a limit of 100 and 90 received, 10 more bytes pass and 11
  // are refused. The min keeps the unsigned subtraction from wrapping.
  if (const auto& limit = ex.options->max_body; limit && n > *limit - std::min(*limit, ex.received)) {
    ex.too_large = true;
    return 0;  // refuse the chunk: nothing past the limit is buffered
  }
  ex.received += n;
  if (ex.options->on_body) {
    if (!ex.options->on_body(std::string_view(data, n))) {
      ex.sink_stopped = true;
      return 0;
    }
  } else {
    ex.response.body.append(data, n);
  }
  return n;
}

// Connections are close-on-exec from their first moment, so no child process
// (the web engine's included) ever holds one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once a connection is ready and before the request is sent, which marks the
// step from Connecting to Requesting.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// A nonzero return makes libcurl abort, so a stop can also take effect inside multi_perform and
// not just between polls.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  return ex.cancelled.load() || ex.timed_out ? 1 : 0;
}

// Timeout here covers libcurl's own connect and total limits; the idle, first-byte and deadline
// limits are reported through timed_out instead. Write errors and callback aborts land in Other,
// but perform() has tested its flags by then.
FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Dns;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return FailureKind::Tls;
    default:
      return FailureKind::Other;
  }
}

// The detail is the transfer's error buffer, which is empty when libcurl had nothing to add; then
// the general text stands alone, without the colon.
std::string describe(CURLcode code, const char* detail) {
  std::string text = curl().easy_strerror(code);
  if (detail && *detail) {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    text += ": ";
    text += d;
  }
  return text;
}

}  // namespace

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// The view points into this response's headers, so it must not outlive the response or a change to
// that vector.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The connection pool, DNS cache and TLS sessions shared by every exchange of
// one client, whatever thread runs it.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so DNS lookups do not wait for
  // the connection cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The body runs before the members are destroyed, so the mutexes still exist if the cleanup
  // calls lock or unlock.
  ~Pool() {
    if (share) curl().share_cleanup(share);
  }

  // The access mode is ignored: shared readers lock exclusively as well, which lets unlock, which
  // is not told the mode, stay simple.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientConfig config) {
  // Must come first, because curl() dereferences the library without checking it.
  if (const auto& library = curl_library(); !library) return std::unexpected(library.error());
  auto pool = std::make_unique<Pool>();
  pool->share = curl().share_init();
  if (!pool->share) return std::unexpected(std::string("cannot create the connection pool"));
  curl().share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl().share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  // The share keeps this raw address. The Pool is on the heap, so it stays put when the unique_ptr
  // moves into the client.
  curl().share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    if (const CURLSHcode code = curl().share_setopt(pool->share, CURLSHOPT_SHARE, data); code != CURLSHE_OK)
      return std::unexpected(std::string(curl().share_strerror(code)));
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(pool)));
}

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Pool> pool)
    : config_(std::move(config)), pool_(std::move(pool)) {}

// Defined here because destroying the unique_ptr needs the complete Pool type.
HttpClient::~HttpClient() = default;

// Blocks until the exchange ends. All per-exchange state is local, and the pool is guarded by its
// own locks, which is what allows concurrent calls on one client.
std::expected<HttpResponse, TransportFailure> HttpClient::perform(const HttpRequest& request,
                                                                   const PerformOptions& options,
                                                                   std::stop_token stop) const {
  // For failures before the transfer starts, hence the fixed Connecting phase.
  const auto fail = [](FailureKind kind, std::string text) {
    return std::unexpected(TransportFailure{kind, FailurePhase::Connecting, std::move(text)});
  };
  EasyPtr easy(curl().easy_init());
  MultiPtr multi(curl().multi_init());
  if (!easy || !multi) return fail(FailureKind::Other, "cannot create a transfer");

  // A line break would let a value start a header line of its own, and a NUL would cut the line
  // short at c_str().
  for (const auto& h : request.headers)
    if (!is_valid_header_value(h.value) || !is_valid_header_value(h.name))
      return fail(FailureKind::Other, "header value holds a line break or NUL");

  Exchange ex;
  ex.options = &options;
  std::array<char, CURL_ERROR_SIZE> error{};

  CURL* e = easy.get();
  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(e, CURLOPT_SHARE, pool_->share);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, error.data());
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_USERAGENT, config_.user_agent.c_str());
  if (config_.connect_timeout)
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout->count()));
  if (config_.total_timeout)
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.total_timeout->count()));
  if (config_.receive_buffer) curl().easy_setopt(e, CURLOPT_BUFFERSIZE, *config_.receive_buffer);
  switch (config_.redirects) {
    case RedirectPolicy::None:
      curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
      break;
    case RedirectPolicy::HttpsOnly:
      curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
      curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      break;
    case RedirectPolicy::Follow:
      curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
      curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      break;
  }

  if (request.method == "GET") {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl().easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Set even for an empty body: a POST without it would have libcurl ask a read callback for the
  // data.
  if (request.method != "GET" || !request.body.empty()) {
    // libcurl keeps this pointer rather than a copy; the request outlives the transfer because
    // perform() blocks. The explicit size lets the body contain NUL bytes.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  // curl would otherwise add "Expect: 100-continue" to larger bodies and wait.
  SlistPtr headers(curl().slist_append(nullptr, "Expect:"));
  if (!headers) return fail(FailureKind::Other, "out of memory");
  for (const auto& h : request.headers) {
    // libcurl's notation for a header with no value is "Name;", while "Name:" would remove the
    // header instead.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* grown = curl().slist_append(headers.get(), line.c_str());
    // A failed append leaves the old list intact, and headers still owns and frees it.
    if (!grown) return fail(FailureKind::Other, "out of memory");
    // Append normally returns the same head pointer, so a reset without this release would free
    // the list it is about to hold.
    headers.release();
    headers.reset(grown);
  }
  // The list is not copied, so headers has to live until the transfer is over.
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  // Progress callbacks are off by default; without this on_progress would not run.
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (curl().multi_add_handle(multi.get(), e) != CURLM_OK) return fail(FailureKind::Other, "cannot start a transfer");

  {
    // A stop wakes the poll below at once instead of at its next time-out.
    CURLM* m = multi.get();
    // If a stop was already requested, this runs at once on the current thread and the loop is
    // skipped. Leaving the block waits for a callback running elsewhere, so ex and m are not used
    // by it later. The flag is set before the wake-up so that the woken loop sees it.
    std::stop_callback on_stop(stop, [&ex, m] {
      ex.cancelled.store(true);
      curl().multi_wakeup(m);
    });
    // The idle and deadline clocks are checked between polls, so a poll
    // never sleeps past them by more than a fraction of the idle limit.
    int poll_ms = 1000;
    // A quarter of the limit, held between 1 and 1000 ms: 2000 gives 500, 10000 gives 1000, and 2
    // gives 1 rather than a poll that does not wait.
    if (config_.idle_timeout) poll_ms = std::clamp(static_cast<int>(config_.idle_timeout->count() / 4), 1, 1000);
    if (config_.first_byte_timeout)
      poll_ms = std::min(poll_ms, std::clamp(static_cast<int>(config_.first_byte_timeout->count() / 4), 1, 1000));
    ex.last_activity = std::chrono::steady_clock::now();
    const auto began = ex.last_activity;
    int running = 1;
    while (running > 0 && !ex.cancelled.load()) {
      if (curl().multi_perform(m, &running) != CURLM_OK) break;
      // Tested before the clocks, so a transfer that has just finished is not reported as timed
      // out.
      if (running == 0 || ex.cancelled.load()) break;
      const auto now = std::chrono::steady_clock::now();
      // The idle clock restarts with each header line or body chunk. The first-byte limit counts
      // from began and stops applying once anything was answered.
      if ((config_.idle_timeout && now - ex.last_activity >= *config_.idle_timeout) ||
          (config_.first_byte_timeout && !ex.answered && now - began >= *config_.first_byte_timeout) ||
          (options.deadline && now >= *options.deadline)) {
        ex.timed_out = true;
        break;
      }
      int wait = poll_ms;
      // Rounds up, so a deadline 250.4 ms away waits 251 ms and the next pass finds it expired;
      // rounding down would wake too early and spin through short polls.
      if (options.deadline)
        wait = std::clamp(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - now).count()),
                          1, wait);
      curl().multi_poll(m, nullptr, 0, wait, nullptr);
    }
  }

  // Stands when the loop left before libcurl reported a finished transfer.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  // Has to precede multi_remove_handle, after which the message data is no longer valid.
  while (CURLMsg* msg = curl().multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  curl().multi_remove_handle(multi.get(), e);

  const FailurePhase phase = ex.head_done   ? FailurePhase::ReadingBody
                             : ex.connected ? FailurePhase::Requesting
                                            : FailurePhase::Connecting;
  // The flags come before result, since a refused chunk would otherwise appear as a plain write
  // error of kind Other. A stop that arrives just as the transfer completes still counts as
  // Cancelled.
  if (ex.timed_out)
    return std::unexpected(TransportFailure{FailureKind::Timeout, phase,
                                            ex.head_done ? "no data received within the idle time-out"
                                                         : "no answer within the time-out"});
  if (ex.cancelled.load() || ex.sink_stopped)
    return std::unexpected(TransportFailure{FailureKind::Cancelled, phase, "request abandoned"});
  if (ex.too_large)
    return std::unexpected(TransportFailure{FailureKind::BodyTooLarge, phase, "response body too large"});
  if (result == CURLE_UNSUPPORTED_PROTOCOL && config_.redirects == RedirectPolicy::HttpsOnly && ex.head_done &&
      ex.head_status >= 300 && ex.head_status < 400) {
    // A redirect to a refused scheme ends here: hand back the redirect itself.
    ex.response.status = ex.head_status;
    return std::move(ex.response);
  }
  if (result != CURLE_OK) return std::unexpected(TransportFailure{kind_of(result), phase, describe(result, error.data())});

  long status = 0;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  ex.head_status = status;
  // A reply without a body, such as a 204, never reached on_write, so its head is reported here.
  // For the others this returns true at once.
  if (!ex.report_head())
    return std::unexpected(TransportFailure{FailureKind::Cancelled, phase, "request abandoned"});
  ex.response.status = status;
  return std::move(ex.response);
}

}  // namespace pmx::net
