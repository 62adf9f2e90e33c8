// The HTTP server on Boost.Beast. Everything below runs on the server's one I/O thread, except
// StartServer, Server::Listen (before the thread starts), Server::Shutdown (any thread) and
// the body producers' threads (ProduceThenRespond, Stream and its StreamWriter), which talk
// to the I/O thread by posting to its io_context.
#include "varnel/async/server.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "varnel/log/log.h"

namespace varnel::async {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Largest request header and body accepted; larger ones get 431 or 413.
constexpr uint64_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxBodyBytes = 1 << 20;
// Response bodies produced on threads of their own at the same time; a request beyond that
// gets 503.
constexpr int kMaxBodyProducers = 4;
// How much longer than the write time-out a streaming producer waits for its piece to be
// written before it gives up on the connection (the time-out itself closes the socket).
constexpr std::chrono::seconds kStreamWaitMargin{1};
// The chunk that ends a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Runs a route's handler or body producer; what it throws is logged as a failed handler.
// False when it threw.
template <typename Fn>
bool RunProducer(const std::string& path, Fn&& produce) {
  try {
    produce();
    return true;
  } catch (const std::exception& e) {
    log::With("path", path).WithError(Error(e.what())).Error("http handler failed");
  } catch (...) {
    log::With("path", path).Error("http handler failed");
  }
  return false;
}

// The header of `msg` as it goes on the wire, blank line included.
std::string HeaderText(http::response<http::empty_body>& msg) {
  http::response_serializer<http::empty_body> sr(msg);
  sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      const size_t n = net::buffer_size(buffers);
      const size_t at = out.size();
      out.resize(at + n);
      net::buffer_copy(net::buffer(out.data() + at, n), buffers);
      sr.consume(n);
    });
  }
  return out;
}

// A streamed body on its way, shared by the thread that produces it and the I/O thread. The
// producer fills `out` while no write is in flight; the I/O thread writes and empties it while
// one is. Every field is guarded by `mu` except where the hand-over above says otherwise.
struct BodyStream {
  std::mutex mu;
  std::condition_variable cv;
  // The next bytes to write: the header before the first piece, then framed pieces.
  std::string out;
  std::string header;
  bool header_sent = false;
  bool in_flight = false;
  // The connection failed or a write ran out of time: nothing more is sent.
  bool failed = false;
  // Chunked transfer coding (HTTP/1.1); else the body ends where the connection closes.
  bool chunked = true;
};

class Session;

class Server {
 public:
  Server(router::Handler handler, const ServerOptions& options, std::string address)
      : handler_(std::move(handler)),
        options_(options),
        address_(std::move(address)),
        acceptor_(ioc_),
        retry_timer_(ioc_) {}

  ~Server();

  // Binds and listens; returns the bound port.
  Result<int> Listen(std::string_view host, int64_t port);
  // Starts accepting; then runs the I/O loop until every connection is gone.
  void Run();
  // The graceful shutdown operation; see server.h.
  void Shutdown();
  // Posts `fn` to the I/O loop unless the loop has ended (any thread).
  bool Post(std::function<void()> fn);

  // For sessions (I/O thread).
  const router::Handler& handler() const { return handler_; }
  net::io_context& context() { return ioc_; }
  const ServerOptions& options() const { return options_; }
  bool shutting_down() const { return shutting_down_; }
  void Remove(Session* session);
  // A place among the bodies produced off the I/O thread (kMaxBodyProducers); false when
  // every place is taken.
  bool TakeProducerSlot() {
    if (producers_ >= kMaxBodyProducers) return false;
    ++producers_;
    return true;
  }
  void ReturnProducerSlot() { --producers_; }

 private:
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void ServingEnded(const Error& err, bool unexpected);
  void BeginShutdown();
  void CloseAll();
  void CheckDrained();
  void MarkDrained();

  router::Handler handler_;
  const ServerOptions options_;
  const std::string address_;

  net::io_context ioc_{1};  // declared first: destroyed after every socket
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{0};

  // I/O thread only.
  std::set<std::shared_ptr<Session>, std::less<>> sessions_;
  bool shutting_down_ = false;
  bool serving_ended_ = false;
  int producers_ = 0;

  // Tells Shutdown that every connection is closed.
  std::mutex mu_;
  std::condition_variable cv_;
  bool drained_ = false;
};

// One connection: reads requests one after another, answers each through the handler.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {
    error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = peer.address().is_v6()
                    ? fmt::format("[{}]:{}", peer.address().to_string(), peer.port())
                    : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    }
  }

  // The first request's header must arrive within the deadline counted from now.
  void Start() { ReadHeader(); }

  // Shutdown: a connection waiting for a request that has not begun is closed now; one in the
  // middle of a request is closed after its response.
  void OnShutdown() {
    const bool request_begun = buffer_.size() > 0 || (parser_.has_value() && parser_->got_some());
    if (phase_ == Phase::kAwaitingBytes || (phase_ == Phase::kReadingHeader && !request_begun)) {
      Close();
    }
  }

  void Close() {
    error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  enum class Phase { kAwaitingBytes, kReadingHeader, kReadingBody, kHandling, kWriting };

  // Between requests on a kept-alive connection: no deadline until the next request's first
  // byte arrives, then the header deadline starts.
  void AwaitNextRequest() {
    response_.reset();
    parser_.reset();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      ReadHeader();
      return;
    }
    phase_ = Phase::kAwaitingBytes;
    stream_.expires_never();
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->server_.shutting_down()) return self->Finish();
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    phase_ = Phase::kReadingHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(server_.options().read_header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    stream_.expires_never();  // no time-out beyond the header's
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return Handle();
    phase_ = Phase::kReadingBody;
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, parser_->get().version());
      http::async_write(stream_, *continue_,
                        [self = shared_from_this()](error_code wec, std::size_t) {
                          if (wec) return self->Finish();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->Handle();
                     });
  }

  void OnReadError(error_code ec) {
    if (ec == http::error::header_limit) {
      return WriteErrorAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit)
      return WriteErrorAndClose(413, "413 Request Entity Too Large");
    const error_code http_error = http::error::end_of_stream;
    if (ec.category() == http_error.category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return WriteErrorAndClose(400, "400 Bad Request");
    }
    // End of stream, a reset, the header deadline, or the socket closed by the shutdown.
    Finish();
  }

  void Handle() {
    phase_ = Phase::kHandling;
    http::request<http::string_body>& msg = parser_->get();
    router::Request req = router::Request::Make(std::string(msg.method_string()),
                                                std::string(msg.target()), std::move(msg.body()));
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.remote_address = remote_;

    router::Response resp;
    const bool failed = !RunProducer(req.path, [&] {
      resp = server_.handler()(req);
      if (resp.status < 100 || resp.status > 999) {
        throw std::invalid_argument(fmt::format("invalid status code {}", resp.status));
      }
    });
    if (failed) resp = router::Response::Status(500);
    if (resp.produce_body) return ProduceThenRespond(std::move(resp), std::move(req.path));
    if (resp.stream_body) return Stream(std::move(resp), std::move(req.path));
    Respond(std::move(resp), failed);
  }

  // The writer a streaming producer gets: it hands each piece to the I/O thread and waits
  // until it is written, so that the producer holds no more than its own buffer.
  class StreamWriter final : public router::BodyWriter {
   public:
    StreamWriter(std::shared_ptr<Session> session, std::shared_ptr<BodyStream> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}

    bool Write(std::string_view bytes) override {
      std::unique_lock lock(stream_->mu);
      if (stream_->failed) return false;
      if (bytes.empty()) return true;
      std::string& out = stream_->out;
      if (!stream_->header_sent) {
        out = stream_->header;
        stream_->header_sent = true;
      }
      if (stream_->chunked) fmt::format_to(std::back_inserter(out), "{:x}\r\n", bytes.size());
      out += bytes;
      if (stream_->chunked) out += "\r\n";
      stream_->in_flight = true;
      net::post(session_->server_.context(),
                [session = session_, stream = stream_] { session->WritePiece(stream); });
      const auto limit = session_->server_.options().write_timeout + kStreamWaitMargin;
      if (!stream_->cv.wait_for(lock, limit, [this] { return !stream_->in_flight; })) {
        stream_->failed = true;
      }
      return !stream_->failed;
    }

   private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<BodyStream> stream_;
  };

  // Streams the response's body as its producer writes it, on a thread of its own (sharing
  // the places of ProduceThenRespond). HTTP/1.1 gets chunked transfer coding; HTTP/1.0 a body
  // that ends with the connection. A HEAD request gets the header alone: the body is never
  // produced.
  void Stream(router::Response resp, std::string path) {
    const http::request<http::string_body>& msg = parser_->get();
    const bool head = msg.method() == http::verb::head;
    if (resp.status < 200 || resp.status == 204 || resp.status == 304) {
      resp.stream_body = nullptr;
      return Respond(std::move(resp), false);
    }
    auto stream = std::make_shared<BodyStream>();
    stream->chunked = msg.version() >= 11;
    close_after_ = !stream->chunked || !msg.keep_alive() || server_.shutting_down();
    http::response<http::empty_body> header;
    header.version(msg.version());
    header.result(static_cast<unsigned>(resp.status));
    for (const auto& f : resp.headers.fields()) header.insert(f.name, f.value);
    if (stream->chunked) header.chunked(true);
    header.keep_alive(!close_after_);
    stream->header = HeaderText(header);
    phase_ = Phase::kWriting;
    if (head) return EndStream(std::move(stream), false, /*head=*/true);

    if (!TakeProducerSlotOrRespondBusy(path)) return;
    auto produce = std::move(resp.stream_body);
    auto work = net::make_work_guard(stream_.get_executor());
    StartProducerThread(path, [self = shared_from_this(), stream, path,
                               produce = std::move(produce), work = std::move(work)]() mutable {
      bool failed = false;
      {
        StreamWriter writer(self, stream);
        failed = !RunProducer(path, [&] { produce(writer); });
        produce = nullptr;
      }
      auto& context = self->server_.context();
      net::post(context, [self = std::move(self), stream = std::move(stream), failed,
                          work = std::move(work)]() mutable {
        self->server_.ReturnProducerSlot();
        self->EndStream(std::move(stream), failed, /*head=*/false);
      });
    });
  }

  // Takes one of the server's places for a body producer; without one the request is
  // answered 503 and the answer is false.
  bool TakeProducerSlotOrRespondBusy(const std::string& path) {
    if (server_.TakeProducerSlot()) return true;
    log::With("path", path).Warn("http handler busy: too many bodies in production");
    router::Response busy = router::Response::Text(503, "503 Service Unavailable");
    busy.headers.Set("Retry-After", "1");
    Respond(std::move(busy), false);
    return false;
  }

  // Runs `body` on a thread of its own, which hands its result back to the I/O thread. When
  // no thread can be started, the producer's place is given back and the request gets 500.
  template <typename Body>
  void StartProducerThread(const std::string& path, Body&& body) {
    try {
      std::thread(std::forward<Body>(body)).detach();
    } catch (const std::system_error& e) {
      server_.ReturnProducerSlot();
      log::With("path", path).WithError(Error(e.what())).Error("http handler failed");
      Respond(router::Response::Status(500), true);
    }
  }

  // Writes the piece the producer left in `stream->out` (I/O thread), each write bounded by
  // the write time-out; then lets the producer go on.
  void WritePiece(const std::shared_ptr<BodyStream>& stream) {
    stream_.expires_after(server_.options().write_timeout);
    net::async_write(stream_, net::buffer(stream->out),
                     [self = shared_from_this(), stream](error_code ec, std::size_t) {
                       self->stream_.expires_never();
                       std::lock_guard lock(stream->mu);
                       stream->out.clear();
                       stream->in_flight = false;
                       if (ec) stream->failed = true;
                       stream->cv.notify_all();
                     });
  }

  // The producer has returned (or, for HEAD, was never called): sends what is left (the
  // header if no piece carried it, the last chunk), then serves the next request or closes.
  // A producer that failed after its first piece, or a connection that failed, is cut off.
  void EndStream(std::shared_ptr<BodyStream> stream, bool producer_failed, bool head) {
    std::unique_lock lock(stream->mu);
    if (stream->failed || stream->in_flight || (producer_failed && stream->header_sent)) {
      return Finish();
    }
    if (producer_failed) {
      lock.unlock();
      return Respond(router::Response::Status(500), true);
    }
    if (!stream->header_sent) {
      stream->out = std::move(stream->header);
      stream->header_sent = true;
    }
    if (stream->chunked && !head) stream->out += kLastChunk;
    lock.unlock();
    stream_.expires_after(server_.options().write_timeout);
    net::async_write(stream_, net::buffer(stream->out),
                     [self = shared_from_this(), stream](error_code ec, std::size_t) {
                       self->stream_.expires_never();
                       if (ec || self->close_after_ || self->server_.shutting_down()) {
                         return self->Finish();
                       }
                       self->AwaitNextRequest();
                     });
  }

  // Runs the response's body producer on a thread of its own; the I/O thread goes on serving
  // other connections and writes the response once the body is there. The work guard keeps
  // the I/O loop (and with it the server) alive until the result has been handed back.
  void ProduceThenRespond(router::Response resp, std::string path) {
    if (!TakeProducerSlotOrRespondBusy(path)) return;
    auto produce = std::move(resp.produce_body);
    resp.produce_body = nullptr;
    auto executor = stream_.get_executor();
    auto work = net::make_work_guard(executor);
    StartProducerThread(
        path, [self = shared_from_this(), resp = std::move(resp), path,
               produce = std::move(produce), executor, work = std::move(work)]() mutable {
          const bool failed = !RunProducer(path, [&] { resp.body = produce(); });
          produce = nullptr;
          // Everything this thread holds moves to the I/O thread: nothing of the session or
          // the server is released here.
          net::post(executor, [self = std::move(self), resp = std::move(resp), failed,
                               work = std::move(work)]() mutable {
            self->server_.ReturnProducerSlot();
            self->Respond(failed ? router::Response::Status(500) : std::move(resp), failed);
          });
        });
  }

  void Respond(router::Response resp, bool failed) {
    http::request<http::string_body>& msg = parser_->get();
    const bool keep_alive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    response_.emplace();
    response_->version(msg.version());
    response_->result(static_cast<unsigned>(resp.status));
    for (const auto& f : resp.headers.fields()) response_->insert(f.name, f.value);
    // 1xx, 204 and 304 answers carry neither a body nor a length; a HEAD answer carries the
    // length of the body it leaves out.
    if (resp.status >= 200 && resp.status != 204 && resp.status != 304) {
      response_->content_length(resp.body.size());
      if (!head) response_->body() = std::move(resp.body);
    }
    close_after_ = failed || !keep_alive || server_.shutting_down();
    response_->keep_alive(!close_after_);
    Write();
  }

  void WriteErrorAndClose(int status, std::string_view text) {
    response_.emplace();
    response_->version(11);
    response_->result(static_cast<unsigned>(status));
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->body() = std::string(text);
    response_->prepare_payload();
    response_->keep_alive(false);
    close_after_ = true;
    Write();
  }

  void Write() {
    phase_ = Phase::kWriting;
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->close_after_ || self->server_.shutting_down()) return self->Finish();
      self->AwaitNextRequest();
    });
  }

  // Closes the connection and leaves the server's set.
  void Finish() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
    server_.Remove(this);
  }

  beast::tcp_stream stream_;
  Server& server_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  Phase phase_ = Phase::kReadingHeader;
  bool close_after_ = false;
};

Server::~Server() {
  // Sessions own sockets of ioc_; let them go while it still exists.
  sessions_.clear();
}

Result<int> Server::Listen(std::string_view host, int64_t port) {
  auto fail = [&](std::string_view what, const error_code& ec) {
    return Fail(Errorf("listen tcp {}: {}: {}", address_, what, ec.message()));
  };
  // Checked before any narrowing, so that no value wraps to another port.
  if (port < 0 || port > std::numeric_limits<uint16_t>::max()) {
    return Fail(Errorf("listen tcp {}: invalid port {}", address_, port));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  std::optional<tcp::endpoint> endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    // All interfaces: one IPv6 socket that also accepts IPv4, or IPv4 alone without IPv6.
    acceptor_.open(tcp::v6(), ec);
    if (!ec) {
      acceptor_.set_option(net::ip::v6_only(false), ec);
      endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
      dual_stack = true;
    } else {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    }
  } else {
    const auto addr =
        net::ip::make_address(host == "localhost" ? "127.0.0.1" : std::string(host), ec);
    if (ec) {
      return Fail(Errorf("listen tcp {}: lookup {}: only IP addresses and localhost are served",
                         address_, host));
    }
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
  }
  if (!dual_stack) {
    ec.clear();
    acceptor_.open(endpoint->protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor_.bind(*endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  return static_cast<int>(bound.port());
}

void Server::Run() {
  Accept();
  ioc_.run();
  MarkDrained();
}

void Server::Accept() {
  acceptor_.async_accept(
      [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::OnAccept(error_code ec, tcp::socket socket) {
  if (shutting_down_) {
    error_code ignored;
    socket.close(ignored);
    return ServingEnded(Error(kErrServerClosed), false);
  }
  if (ec) {
    // Running out of descriptors or memory passes; retry with a growing pause as the Go
    // server does (5 ms doubling up to 1 s).
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec == net::error::connection_aborted ||
        ec == net::error::interrupted || ec == boost::system::errc::too_many_files_open_in_system) {
      retry_delay_ = std::min(std::chrono::milliseconds(1000),
                              std::max(std::chrono::milliseconds(5), retry_delay_ * 2));
      log::WithError(Error(ec.message()))
          .Error(fmt::format("http: Accept error; retrying in {}ms", retry_delay_.count()));
      retry_timer_.expires_after(retry_delay_);
      retry_timer_.async_wait([this](error_code tec) {
        if (tec || shutting_down_) return ServingEnded(Error(kErrServerClosed), false);
        Accept();
      });
      return;
    }
    return ServingEnded(Errorf("accept tcp {}: {}", address_, ec.message()), true);
  }
  retry_delay_ = std::chrono::milliseconds(0);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), *this);
  sessions_.insert(session);
  session->Start();
  Accept();
}

void Server::ServingEnded(const Error& err, bool unexpected) {
  if (serving_ended_) return;
  serving_ended_ = true;
  if (unexpected) {
    log::WithError(err).Error("http server stopped unexpectedly");
    // Nothing serves any more: close the remaining connections too.
    shutting_down_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    CloseAll();
  }
  log::WithError(err).Info("http server stopped");
  CheckDrained();
}

void Server::BeginShutdown() {
  if (!shutting_down_) {
    shutting_down_ = true;
    error_code ignored;
    acceptor_.close(ignored);  // the pending accept ends with operation_aborted
    retry_timer_.cancel();
    const auto sessions = sessions_;
    for (const auto& s : sessions) s->OnShutdown();
  }
  CheckDrained();
}

void Server::CloseAll() {
  const auto sessions = sessions_;
  for (const auto& s : sessions) s->Close();
}

void Server::Remove(Session* session) {
  auto it = std::ranges::find_if(sessions_, [&](const auto& s) { return s.get() == session; });
  if (it != sessions_.end()) sessions_.erase(it);
  CheckDrained();
}

void Server::CheckDrained() {
  if (serving_ended_ && sessions_.empty()) MarkDrained();
}

void Server::MarkDrained() {
  std::lock_guard lock(mu_);
  drained_ = true;
  cv_.notify_all();
}

bool Server::Post(std::function<void()> fn) {
  // Under the lock that MarkDrained takes. The loop marks itself drained from a handler
  // (CheckDrained) before it runs out of work, so what is posted before the mark still runs.
  std::lock_guard lock(mu_);
  if (drained_) return false;
  net::post(ioc_, std::move(fn));
  return true;
}

void Server::Shutdown() {
  net::post(ioc_, [this] { BeginShutdown(); });
  std::unique_lock lock(mu_);
  const bool drained = cv_.wait_for(lock, options_.shutdown_timeout, [this] { return drained_; });
  lock.unlock();
  if (!drained) {
    log::Infof("http server shutdown error: {}", kErrShutdownTimeout);
    // Requests still running are cut off; the I/O thread ends once the current one returns.
    net::post(ioc_, [this] { CloseAll(); });
  }
  log::Info("http server shutdown complete");
}

}  // namespace

std::function<void()> StartServer(WaitGroup& wg, std::string_view host, int64_t port,
                                  router::Handler handler) {
  return StartServerWithOptions(wg, host, port, std::move(handler), ServerOptions{}).shutdown;
}

StartedServer StartServerWithOptions(WaitGroup& wg, std::string_view host, int64_t port,
                                     router::Handler handler, const ServerOptions& options) {
  std::string address = fmt::format("{}:{}", host, port);
  log::Infof("HTTP interface starting on {}", address);

  auto server = std::make_shared<Server>(std::move(handler), options, std::move(address));
  wg.Add(1);
  Result<int> bound = server->Listen(host, port);
  if (!bound.has_value()) {
    log::WithError(bound.error()).Error("http server stopped unexpectedly");
    log::WithError(bound.error()).Info("http server stopped");
    wg.Done();
    return StartedServer{[] { log::Info("http server shutdown complete"); }, 0};
  }

  std::thread([server, &wg]() mutable {
    server->Run();
    server.reset();  // the last reference may be this one: release it before leaving wg
    wg.Done();
  }).detach();
  return StartedServer{[server] { server->Shutdown(); }, *bound,
                       [server](std::function<void()> fn) { return server->Post(std::move(fn)); }};
}

}  // namespace varnel::async
