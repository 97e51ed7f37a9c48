#include "net/http_server.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
// Boost 1.74's parser reads its content length through a boost::optional that
// GCC 12, with the sanitizers' instrumentation, believes may be unset; it is
// set on every path that reads it. Only this header's lines are excused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/peer.hpp"

namespace pmx::net {
inline namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Out of descriptors or buffers: the listener itself is fine, try again shortly.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// The web engine starts its processes inheriting every descriptor not marked
// close-on-exec: a listener they held would keep the port open after a stop.
// Non-blocking, so an accept after a connection already gone returns at once.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return last_error();
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  else acceptor.non_blocking(true, ec);
  return ec;
}

// One pending connection, close-on-exec from its first moment (asio's own
// accept leaves it inheritable). EAGAIN: it went before it was taken.
std::expected<int, boost::system::error_code> accept_connection(tcp::acceptor& acceptor) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  return std::unexpected(last_error());
}

bool retry_at_once(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// The status line and headers of an answer whose body is `length` bytes.
std::string response_head(const HttpResponse& response, std::uint64_t length, bool keep_alive) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(response.status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                 reason.empty() ? std::string_view("Unknown") : std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("Content-Length: {}\r\n", length);
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

// The busy answer on a connection no session takes: what the peer has sent so
// far is read first, so that closing does not reset the connection under the
// answer. The answer is small and the socket new: it fits at once.
void answer_at_once(int fd, const std::string& wire) {
  std::array<char, 4096> sink{};
  for (int i = 0; i < 16 && ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// A descriptor held back for the moment the process has none left.
int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

ConnectionInfo connection_info(const tcp::socket& socket) {
  ConnectionInfo connection;
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (!ec) connection.local_address = local.address().to_string(), connection.local_port = local.port();
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) connection.remote_address = remote.address().to_string(), connection.remote_port = remote.port();
  return connection;
}

// Counts refused connections per reason and peer user: the first of an
// interval is told at once, later ones as one count when the interval ends.
class RefusalReports {
 public:
  RefusalReports(asio::io_context& io, std::chrono::milliseconds interval,
                 std::function<void(const ConnectionRefusal&)> report)
      : io_(io), interval_(interval), report_(std::move(report)) {}

  void refused(ConnectionRefusal::Reason reason, std::optional<uid_t> uid) {
    if (!report_) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    auto& entry = entries_[{reason, uid ? static_cast<long long>(*uid) : -1LL}];
    const auto now = std::chrono::steady_clock::now();
    if (!entry.told || now - entry.last >= interval_) {
      tell(entry, reason, uid, entry.pending + 1, now);
      return;
    }
    ++entry.pending;
    if (entry.timer) return;
    entry.timer = std::make_unique<asio::steady_timer>(io_, entry.last + interval_);
    entry.timer->async_wait([this, reason, uid](beast::error_code ec) {
      if (ec) return;
      std::lock_guard held(mutex_);
      if (closed_) return;
      auto& e = entries_[{reason, uid ? static_cast<long long>(*uid) : -1LL}];
      e.timer.reset();
      if (e.pending > 0) tell(e, reason, uid, e.pending, std::chrono::steady_clock::now());
    });
  }

  // Pending counts are told now; no timer keeps the I/O threads up afterwards.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& [key, entry] : entries_) {
      if (entry.timer) entry.timer->cancel();
      if (entry.pending > 0) tell(entry, key.first, key.second < 0 ? std::nullopt : std::optional<uid_t>(key.second),
                                  entry.pending, std::chrono::steady_clock::now());
    }
  }

 private:
  struct Entry {
    bool told = false;
    std::chrono::steady_clock::time_point last;
    std::uint64_t pending = 0;
    std::unique_ptr<asio::steady_timer> timer;
  };

  void tell(Entry& entry, ConnectionRefusal::Reason reason, std::optional<uid_t> uid, std::uint64_t count,
            std::chrono::steady_clock::time_point now) {
    entry.told = true;
    entry.last = now;
    entry.pending = 0;
    try {
      report_(ConnectionRefusal{reason, uid, count});
    } catch (...) {
    }
  }

  asio::io_context& io_;
  std::chrono::milliseconds interval_;
  std::function<void(const ConnectionRefusal&)> report_;
  std::mutex mutex_;
  bool closed_ = false;
  std::map<std::pair<ConnectionRefusal::Reason, long long>, Entry> entries_;
};

}  // namespace

std::string_view reason_name(ConnectionRefusal::Reason reason) {
  return reason == ConnectionRefusal::Reason::OtherUser ? "other_user" : "too_many_connections";
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view HttpRequest::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

class Session;

// How long a connection told to come back has for its request.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// What a session holds: a place under the cap, a place among the busy
// answers, or neither any more (told busy early to make room, it is sending
// that answer).
enum class Place { Served, Busy, Ending };

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(DeferredHttpHandler h, HttpServerConfig c)
      : io(static_cast<int>(std::max<std::size_t>(1, c.threads))),
        acceptor(io),
        retry_timer(io),
        handler(std::move(h)),
        config(std::move(c)),
        refusals(io, config.refusal_report_interval, config.on_refused) {}

  // Sessions left in the I/O context unregister in their destructors, so the
  // registry must outlive the context.
  std::mutex sessions_mutex;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
  // Under sessions_mutex: the places taken, and the sessions still waiting
  // for their connection's first request, oldest first. With a busy answer,
  // a full server ends the oldest wait with it to take a new connection, so
  // unfinished requests cannot keep new ones from an answer.
  std::size_t served = 0;
  std::size_t busy_pending = 0;
  std::size_t ending = 0;
  std::uint64_t next_wait = 0;
  std::map<std::uint64_t, std::weak_ptr<Session>> waiting_served;
  std::map<std::uint64_t, std::weak_ptr<Session>> waiting_busy;

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  DeferredHttpHandler handler;
  HttpServerConfig config;
  RefusalReports refusals;
  std::uint16_t port = 0;
  tcp protocol = tcp::v4();
  // Accepting only (one accept runs at a time).
  PeerUidLookup peer_lookup;
  std::string busy_wire;  // the busy answer as sent, when there is one
  int reserve_fd = -1;    // freed to answer a connection when descriptors run out
  std::vector<std::thread> threads;
  std::atomic<std::size_t> running_threads{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> aborted{false};
  // Serialises the closing steps of stop_accepting and abort.
  std::mutex control_mutex;
  bool closed = false;
  std::once_flag join_once;
  // Keeps the I/O threads up until a stop, even when nothing else is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;

  enum class Admission { Served, Busy, AtOnce, Refused };

  ~Impl() {
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  void accept();
  void serve(int fd);
  bool answer_with_reserve();
  Admission admitted(const ConnectionInfo& connection);
  std::shared_ptr<Session> end_oldest_wait(std::map<std::uint64_t, std::weak_ptr<Session>>& waiting);
  std::vector<std::shared_ptr<Session>> live_sessions();
  void close_idle_sessions();
  void join();
};

struct HttpResponder::State {
  State(std::shared_ptr<HttpServer::Impl> i, std::shared_ptr<Session> s,
        asio::executor_work_guard<asio::io_context::executor_type> w)
      : server(std::move(i)), session(std::move(s)), work(std::move(w)) {}
  // A responder may outlive the server object (held by a task after an
  // abort); the context its session and guard refer to lives on with it.
  std::shared_ptr<HttpServer::Impl> server;
  std::shared_ptr<Session> session;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::atomic<bool> answered{false};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `Place::Busy`: every request gets the server's busy answer, and the
  // request has a few seconds to arrive. The place is counted by admission.
  Session(tcp::socket socket, HttpServer::Impl& server, ConnectionInfo connection, Place place)
      : stream_(std::move(socket)),
        server_(server),
        connection_(std::move(connection)),
        busy_(place == Place::Busy),
        place_(place) {}

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->server_.stopping) return self->close();
      if (self->busy_) {
        self->refused_ = *self->server_.config.busy;
      } else if (self->server_.config.admit) {
        try {
          self->refused_ = self->server_.config.admit(self->connection_);
        } catch (...) {
          self->refused_ = HttpResponse::empty(500);
        }
      }
      self->read();
    });
  }

  // Called through a responder, from any thread.
  void deliver(HttpResponse response) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), response = std::move(response)]() mutable { self->answer(std::move(response)); });
  }

  // Closes the connection unless an answer is being written (stop lets it finish).
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->answering_) self->close();
    });
  }

  // Only while no I/O thread runs (abort, after the join).
  void close_now() { close(); }

  // Under the server's sessions_mutex, for a session still waiting for its
  // first request: its place goes to a new connection, and the wait ends
  // with the busy answer.
  void end_wait_early() {
    wait_key_.reset();
    if (place_ == Place::Served) --server_.served;
    if (place_ == Place::Busy) --server_.busy_pending;
    place_ = Place::Ending;
    // Many at once: each answers and closes without lingering on, so that
    // ending waits costs few descriptors.
    brief_end_ = server_.ending >= server_.config.max_connections / 8 + 1;
    ++server_.ending;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->reading_) self->stream_.cancel();
    });
  }

  ~Session() {
    std::lock_guard lock(server_.sessions_mutex);
    server_.sessions.erase(this);
    if (wait_key_) waiting().erase(*wait_key_);
    if (place_ == Place::Served) --server_.served;
    if (place_ == Place::Busy) --server_.busy_pending;
    if (place_ == Place::Ending) --server_.ending;
  }

 private:
  void read() {
    if (server_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(server_.config.max_header_bytes);
    parser_->body_limit(server_.config.max_body_bytes);
    stream_.expires_after(busy_ ? std::min<std::chrono::milliseconds>(server_.config.idle_timeout, kBusyTimeout)
                                : server_.config.idle_timeout);
    if (reads_ == 0 && server_.config.busy) {
      std::lock_guard lock(server_.sessions_mutex);
      if (place_ != Place::Ending) {
        wait_key_ = server_.next_wait++;
        waiting().emplace(*wait_key_, weak_from_this());
      }
    }
    reading_ = true;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // The wait for a request is over; true when it was ended early.
  bool wait_over() {
    reading_ = false;
    ++reads_;
    if (!server_.config.busy) return false;
    std::lock_guard lock(server_.sessions_mutex);
    if (wait_key_) waiting().erase(*wait_key_);
    wait_key_.reset();
    ended_briefly_ = brief_end_;
    return place_ == Place::Ending;
  }

  // Told busy while waiting for its first request: the busy answer, unless
  // the peer has gone.
  void end_busy(beast::error_code ec) {
    const bool gone = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                      ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
    if (gone || server_.stopping) return close();
    keep_alive_ = false;
    lingering_ = !ended_briefly_;
    answer(*server_.config.busy);
  }

  void on_read(beast::error_code ec) {
    const bool ended_early = wait_over();
    if (server_.aborted) return close();  // a request read just before an abort is not handled
    if (ended_early) return end_busy(ec);
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return refuse(400);  // a malformed request
    }
    if (ec) return close();  // closed by the peer, timed out, or cancelled by stop

    HttpRequest request = head_of_request();
    request.body = std::move(parser_->get().body());
    keep_alive_ = parser_->get().keep_alive();
    if (refused_) {
      keep_alive_ = false;
      return answer(*refused_);
    }

    answering_ = true;  // an idle-close must not cut a deferred answer
    auto state = std::make_shared<HttpResponder::State>(server_.shared_from_this(), shared_from_this(),
                                                        asio::make_work_guard(server_.io));
    try {
      server_.handler(std::move(request), HttpResponder(std::move(state)));
    } catch (...) {
      // The responder, dropped unanswered, answers 500.
    }
  }

  HttpRequest head_of_request() {
    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.connection = connection_;
    head_only_ = message.method() == bhttp::verb::head;
    return request;
  }

  void refuse(unsigned status) {
    keep_alive_ = false;
    lingering_ = true;
    if (refused_) return answer(*refused_);
    HttpResponse response = HttpResponse::empty(status);
    if (server_.config.refusal) {
      try {
        response = server_.config.refusal(status, head_of_request());
      } catch (...) {
      }
    }
    answer(std::move(response));
  }

  void answer(HttpResponse response) {
    answering_ = true;
    if (server_.stopping) keep_alive_ = false;
    const bool streamed = static_cast<bool>(response.stream);
    const std::uint64_t length = streamed ? response.content_length : response.body.size();
    head_ = response_head(response, length, keep_alive_);

    stream_.expires_after(server_.config.idle_timeout);
    if (head_only_) {
      asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->finish(true);
      });
      return;
    }
    if (!streamed) {
      body_ = std::move(response.body);
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
      asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->finish(true);
      });
      return;
    }
    source_ = std::move(response.stream);
    remaining_ = length;
    asio::async_write(stream_, asio::buffer(head_), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->pull();
    });
  }

  void pull() {
    if (remaining_ == 0) return finish(true);
    std::expected<std::string, std::string> next;
    try {
      next = source_();
    } catch (...) {
      next = std::unexpected(std::string("stream failed"));
    }
    if (!next) return close();           // a read error aborts the answer
    if (next->empty()) return finish(false);  // short of the announced length
    chunk_ = std::move(*next);
    if (chunk_.size() > remaining_) chunk_.resize(static_cast<std::size_t>(remaining_));
    remaining_ -= chunk_.size();
    stream_.expires_after(server_.config.idle_timeout);
    asio::async_write(stream_, asio::buffer(chunk_), [self = shared_from_this()](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->pull();
    });
  }

  void finish(bool complete) {
    answering_ = false;
    source_ = nullptr;
    body_.clear();
    chunk_.clear();
    if (!complete || !keep_alive_ || server_.stopping) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (lingering_) return drain();
      return close();
    }
    read();
  }

  // After refusing a request whose body was left unread, reads what the peer
  // still sends for a moment: closing with unread data would reset the
  // connection and could destroy the answer before the peer reads it.
  void drain() {
    stream_.expires_after(std::chrono::seconds(2));
    if (!drain_buffer_) drain_buffer_ = std::make_unique<std::array<char, 65536>>();
    stream_.async_read_some(asio::buffer(*drain_buffer_), [self = shared_from_this()](beast::error_code e, std::size_t n) {
      self->drained_ += n;
      if (e || self->drained_ > 16 * 1024 * 1024) return self->close();
      self->drain();
    });
  }

  void close() {
    answering_ = false;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  // Under sessions_mutex.
  std::map<std::uint64_t, std::weak_ptr<Session>>& waiting() {
    return place_ == Place::Busy ? server_.waiting_busy : server_.waiting_served;
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = true;
  bool answering_ = false;
  std::string head_;
  std::string body_;
  std::string chunk_;
  ChunkSource source_;
  std::uint64_t remaining_ = 0;
  ConnectionInfo connection_;
  std::optional<HttpResponse> refused_;
  bool busy_ = false;
  bool reading_ = false;
  std::uint64_t reads_ = 0;
  bool ended_briefly_ = false;
  // Under the server's sessions_mutex.
  Place place_;
  std::optional<std::uint64_t> wait_key_;
  bool brief_end_ = false;
  bool head_only_ = false;
  bool lingering_ = false;
  std::unique_ptr<std::array<char, 65536>> drain_buffer_;
  std::uint64_t drained_ = 0;
};

HttpResponder::HttpResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpResponder::HttpResponder(HttpResponder&&) noexcept = default;
HttpResponder& HttpResponder::operator=(HttpResponder&& other) noexcept {
  if (this != &other) {
    if (state_) (*this)(HttpResponse::empty(500));
    state_ = std::move(other.state_);
  }
  return *this;
}
HttpResponder::~HttpResponder() {
  if (state_) (*this)(HttpResponse::empty(500));
}

void HttpResponder::operator()(HttpResponse response) {
  if (!state_ || state_->answered.exchange(true)) return;
  auto state = std::move(state_);
  state->session->deliver(std::move(response));
  // The posted answer holds the session; only now may the I/O thread run dry.
  state->session.reset();
  state->work.reset();
}

void HttpServer::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (!ec) {
      auto accepted = accept_connection(acceptor);
      if (accepted) return serve(*accepted);
      if (retry_at_once(accepted.error())) return accept();
      ec = accepted.error();
    }
    if (transient_accept_error(ec)) {
      // Out of descriptors: the reserved one takes the next connection for
      // the busy answer, and the next after it, while the shortage lasts.
      if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && answer_with_reserve()) return accept();
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](beast::error_code e) {
        if (e || stopping) return;
        if (reserve_fd < 0 && !busy_wire.empty()) reserve_fd = open_reserve();
        accept();
      });
      return;
    }
    if (config.on_accept_failed) config.on_accept_failed(ec);
  });
}

void HttpServer::Impl::serve(int fd) {
  tcp::socket socket(asio::make_strand(io));
  beast::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return accept();
  }
  auto connection = connection_info(socket);
  const auto admission = admitted(connection);
  if (admission == Admission::Refused || admission == Admission::AtOnce) {
    if (admission == Admission::AtOnce) answer_at_once(socket.native_handle(), busy_wire);
    beast::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  auto session = std::make_shared<Session>(std::move(socket), *this, std::move(connection),
                                           admission == Admission::Busy ? Place::Busy : Place::Served);
  {
    std::lock_guard lock(sessions_mutex);
    sessions.emplace(session.get(), session);
  }
  session->start();
  accept();
}

// With no descriptor left, the reserved one is given up for a moment: the
// next connection is taken, told busy if it is our own user's, and closed.
bool HttpServer::Impl::answer_with_reserve() {
  if (reserve_fd < 0) return false;
  ::close(reserve_fd);
  reserve_fd = -1;
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    tcp::socket socket(io);
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
    } else {
      const auto connection = connection_info(socket);
      const auto uid = config.same_user_only ? peer_lookup(connection) : std::optional<uid_t>(::geteuid());
      const bool ours = uid && *uid == ::geteuid();
      refusals.refused(ours ? ConnectionRefusal::Reason::TooManyConnections : ConnectionRefusal::Reason::OtherUser, uid);
      if (ours) answer_at_once(socket.native_handle(), busy_wire);
      socket.close(ec);
    }
  }
  reserve_fd = open_reserve();
  return fd >= 0;
}

// Under sessions_mutex. The caller keeps the session until the lock is
// released: its last reference must not go while the lock is held.
std::shared_ptr<Session> HttpServer::Impl::end_oldest_wait(std::map<std::uint64_t, std::weak_ptr<Session>>& waiting) {
  while (!waiting.empty()) {
    auto node = waiting.extract(waiting.begin());
    if (auto session = node.mapped().lock()) {
      session->end_wait_early();
      return session;
    }
  }
  return nullptr;
}

// Decided before anything is read, so a refused connection costs its
// descriptor only for this moment.
HttpServer::Impl::Admission HttpServer::Impl::admitted(const ConnectionInfo& connection) {
  std::optional<uid_t> uid = ::geteuid();
  if (config.same_user_only) {
    uid = peer_lookup(connection);
    if (!uid || *uid != ::geteuid()) {
      // Another account's client never hears a word.
      refusals.refused(ConnectionRefusal::Reason::OtherUser, uid);
      return Admission::Refused;
    }
  }
  std::shared_ptr<Session> ended;  // released after the lock
  Admission admission = Admission::Served;
  {
    std::lock_guard lock(sessions_mutex);
    if (served < config.max_connections) {
      ++served;
      return Admission::Served;
    }
    // Our own user's client is told to come back, or takes the place of the
    // oldest connection still waiting for its first request, which is told
    // instead. A few busy answers wait for their requests; when every place
    // is answering, the busy answer goes at once.
    const std::size_t busy_places = config.max_connections / 8 + 1;
    if (!config.busy) {
      admission = Admission::Refused;
    } else if ((ended = end_oldest_wait(waiting_served))) {
      ++served;
      admission = Admission::Served;
    } else if (busy_pending < busy_places || (ended = end_oldest_wait(waiting_busy))) {
      ++busy_pending;
      admission = Admission::Busy;
    } else {
      admission = Admission::AtOnce;
    }
  }
  refusals.refused(ConnectionRefusal::Reason::TooManyConnections, uid);
  return admission;
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::live_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(sessions_mutex);
  for (const auto& [_, weak] : sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

void HttpServer::Impl::close_idle_sessions() {
  for (const auto& session : live_sessions()) session->close_if_idle();
}

void HttpServer::Impl::join() {
  std::call_once(join_once, [this] {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  });
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

bool HttpServer::finished() const { return impl_->running_threads.load() == 0; }

std::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::start(std::string_view address,
                                                                              std::uint16_t port, HttpHandler handler,
                                                                              HttpServerConfig config) {
  return start_deferred(
      address, port,
      [handler = std::move(handler)](HttpRequest request, HttpResponder respond) { respond(handler(request)); },
      std::move(config));
}

std::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::start_deferred(std::string_view address,
                                                                                       std::uint16_t port,
                                                                                       DeferredHttpHandler handler,
                                                                                       HttpServerConfig config) {
  auto impl = std::make_shared<Impl>(std::move(handler), std::move(config));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected(std::error_code(ec));
  const tcp::endpoint endpoint(ip, port);
  impl->protocol = endpoint.protocol();
  if (ec = open_listener(impl->acceptor, impl->protocol); ec) return std::unexpected(std::error_code(ec));
  if (impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(std::error_code(ec));
  if (impl->acceptor.bind(endpoint, ec); ec) return std::unexpected(std::error_code(ec));
  const int backlog = impl->config.backlog > 0 ? impl->config.backlog : asio::socket_base::max_listen_connections;
  if (impl->acceptor.listen(backlog, ec); ec) {
    return std::unexpected(std::error_code(ec));
  }
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));
  impl->port = local.port();

  if (impl->config.busy) {
    impl->busy_wire = response_head(*impl->config.busy, impl->config.busy->body.size(), false) + impl->config.busy->body;
    impl->reserve_fd = open_reserve();
  }
  impl->keep_running.emplace(asio::make_work_guard(impl->io));
  impl->accept();
  const auto count = std::max<std::size_t>(1, impl->config.threads);
  impl->running_threads = count;
  for (std::size_t i = 0; i < count; ++i) {
    // The server object joins its threads before it lets the context go.
    impl->threads.emplace_back([server = impl.get()] {
      const auto name = server->config.thread_name.substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      server->io.run();
      server->running_threads.fetch_sub(1);
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::stop_accepting() {
  std::lock_guard lock(impl_->control_mutex);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->stopping = true;
  // The I/O threads run until keep_running goes, so the close below runs.
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(impl_->io, [impl = impl_.get(), &closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry_timer.cancel();
    impl->refusals.close();
    impl->close_idle_sessions();
    closed.set_value();
  });
  done.wait();
  impl_->keep_running.reset();
}

void HttpServer::stop() {
  stop_accepting();
  impl_->join();
}

void HttpServer::abort() {
  {
    std::lock_guard lock(impl_->control_mutex);
    impl_->closed = true;
    impl_->aborted = true;
    impl_->stopping = true;
    impl_->io.stop();
  }
  impl_->join();
  // No I/O thread runs any more: the sockets are closed from here, and the
  // handlers still queued are dropped with the context.
  std::lock_guard lock(impl_->control_mutex);
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->retry_timer.cancel();
  impl_->refusals.close();
  for (const auto& session : impl_->live_sessions()) session->close_now();
  impl_->keep_running.reset();
  // A connection the kernel handed over just before the stop sits in a
  // completion still queued, and would stay open until the server object
  // goes. Run what is queued: with `stopping` set every handler only closes.
  impl_->io.restart();
  impl_->io.poll();
}

}  // namespace server
}  // namespace pmx::net
