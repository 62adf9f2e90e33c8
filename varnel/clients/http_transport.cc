#include "varnel/clients/http_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "varnel/base/streamed_body.h"

namespace varnel::clients {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The status codes whose responses never carry a body.
constexpr unsigned kNoContent = 204;
constexpr unsigned kNotModified = 304;
// Final responses start at this status; below it are informational heads.
constexpr unsigned kFirstFinalStatus = 200;
// A response head longer than this is refused.
constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

// "PUT" -> "Put", the form error texts name the method in.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (char c : method) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(out.empty() ? std::toupper(u) : std::tolower(u)));
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]) << 16 |
                                              static_cast<unsigned char>(in[i + 1]) << 8 |
                                              static_cast<unsigned char>(in[i + 2]));
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 0x3f]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]) << 16);
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 0x3f]);
    out.push_back(kAlphabet[(n >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

// Why an exchange failed, and whether sending the request again on a new connection is sound:
// only when the connection was a reused one and no byte of a response has come.
struct Failure {
  std::string reason;
  bool retry_on_new_connection = false;
};

// Runs the context's handlers until `done` is set. Every stream operation started here ends
// by itself at the deadline (the stream's own timer closes it), so this never waits longer.
void RunUntilDone(asio::io_context& io, const bool& done) {
  io.restart();
  while (!done && io.run_one() > 0) {
  }
}

}  // namespace

struct HttpTransport::State {
  asio::io_context io{1};
  tcp::resolver resolver{io};
  std::optional<asio::ssl::context> tls;  // made for the first https request
  // The kept-alive connection: at most one of the two is set.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  std::string origin;         // "<scheme>://<host and port>" it leads to; empty when none
  beast::flat_buffer buffer;  // bytes read beyond the last response head

  void Close() {
    plain.reset();
    secure.reset();
    origin.clear();
    buffer.clear();
  }
};

namespace {

// Writes the request head and then the body, piece by piece as the body produces them, each
// write bounded by the request's deadline. The head goes out with the first piece. A piece
// that would carry the body past its announced length is not sent.
template <class Stream>
class RequestWriter final : public BodyWriter {
 public:
  RequestWriter(asio::io_context& io, Stream& stream, std::string_view head, size_t announced,
                SteadyClock::time_point deadline)
      : io_(io), stream_(stream), head_(head), announced_(announced), deadline_(deadline) {}

  bool Write(std::string_view piece) override {
    if (ec_ || too_long_) return false;
    if (piece.size() > announced_ - written_) {
      too_long_ = true;
      return false;
    }
    if (piece.empty()) return true;
    if (!Send(piece)) return false;
    written_ += piece.size();
    return true;
  }

  // After the body has been produced: sends the head if no piece carried it.
  void Finish() {
    if (!head_sent_ && !ec_ && !too_long_) Send({});
  }

  [[nodiscard]] const beast::error_code& error() const { return ec_; }
  [[nodiscard]] bool too_long() const { return too_long_; }
  [[nodiscard]] size_t written() const { return written_; }

 private:
  bool Send(std::string_view piece) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_.data(), head_.size()),
                                              asio::buffer(piece.data(), piece.size())};
    const std::span<const asio::const_buffer> pending =
        head_sent_ ? std::span<const asio::const_buffer>(buffers).subspan(1)
                   : std::span<const asio::const_buffer>(buffers);
    bool done = false;
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    asio::async_write(stream_, pending, [&](beast::error_code e, size_t) {
      ec_ = e;
      done = true;
    });
    RunUntilDone(io_, done);
    head_sent_ = true;
    return !ec_;
  }

  asio::io_context& io_;
  Stream& stream_;
  std::string_view head_;
  const size_t announced_;
  const SteadyClock::time_point deadline_;
  beast::error_code ec_;
  bool head_sent_ = false;
  bool too_long_ = false;
  size_t written_ = 0;
};

// One request on an open connection. Returns the status of the first final response head and
// leaves `keep` telling whether the connection can carry the next request.
template <class Stream>
std::expected<unsigned, Failure> Exchange(asio::io_context& io, Stream& stream,
                                          beast::flat_buffer& buffer, std::string_view head,
                                          StreamedBody& body, bool head_method, bool reused,
                                          SteadyClock::time_point deadline,
                                          SteadyClock::time_point start, bool& keep) {
  keep = false;
  auto& lowest = beast::get_lowest_layer(stream);
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
  };
  const auto timed_out = [&](size_t received) {
    return Failure{fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                               elapsed_ms(), received)};
  };

  const size_t announced = body.size();
  RequestWriter<Stream> writer(io, stream, head, announced, deadline);
  body.Produce(writer);
  writer.Finish();
  beast::error_code ec = writer.error();
  if (ec == beast::error::timeout) return std::unexpected(timed_out(0));
  if (ec) return std::unexpected(Failure{fmt::format("Send failure: {}", ec.message()), reused});
  // A body that differs from its announced length is never completed as if it were right: the
  // caller closes the connection, which cuts the request short for the server.
  if (writer.too_long()) {
    return std::unexpected(
        Failure{fmt::format("Send failure: body longer than its announced {} bytes", announced)});
  }
  if (writer.written() != announced) {
    return std::unexpected(Failure{
        fmt::format("Send failure: body of {} bytes, {} announced", writer.written(), announced)});
  }

  bool done = false;

  size_t received = 0;  // bytes of earlier (informational) heads; the buffer starts empty
  for (;;) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeadBytes);
    if (head_method) parser.skip(true);
    done = false;
    size_t consumed = 0;
    lowest.expires_at(deadline);
    http::async_read_header(stream, buffer, parser, [&](beast::error_code e, size_t n) {
      ec = e;
      consumed = n;
      done = true;
    });
    RunUntilDone(io, done);
    const size_t seen = received + consumed + buffer.size();
    if (ec == beast::error::timeout) return std::unexpected(timed_out(seen));
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      if (seen == 0) return std::unexpected(Failure{"Empty reply from server", reused});
      return std::unexpected(Failure{fmt::format("Recv failure: {}", ec.message())});
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
      return std::unexpected(Failure{fmt::format("Invalid response head: {}", ec.message())});
    }
    if (ec) return std::unexpected(Failure{fmt::format("Recv failure: {}", ec.message())});
    received += consumed;

    const auto& response = parser.get();
    const unsigned status = response.result_int();
    if (status < kFirstFinalStatus) continue;  // an informational head; the final one follows
    bool reusable = response.keep_alive();
    if (!head_method && status != kNoContent && status != kNotModified) {
      // Keep the connection only when the body came whole with the head, and nothing more.
      const auto length = parser.content_length();
      if (parser.chunked() || !length || buffer.size() != *length) reusable = false;
    }
    buffer.clear();
    keep = reusable;
    return status;
  }
}

}  // namespace

HttpTransport::HttpTransport(std::chrono::milliseconds timeout)
    : timeout_(timeout), state_(std::make_unique<State>()) {}

HttpTransport::~HttpTransport() = default;

Result<varnel::http::HttpResponse> HttpTransport::Do(const varnel::http::HttpRequest& request,
                                                     varnel::http::HttpEvents* events) {
  const auto failure = [&](std::string_view reason) {
    return Fail(
        Error(fmt::format("{} \"{}\": {}", MethodTitle(request.method), request.url.text, reason)));
  };
  const varnel::http::Url& url = request.url;
  const bool https = url.scheme == "https";
  if (!https && url.scheme != "http") {
    return failure(fmt::format("unsupported protocol scheme \"{}\"", url.scheme));
  }
  std::string_view port_text = url.port;
  if (port_text.empty()) port_text = https ? "443" : "80";
  std::uint16_t port = 0;
  if (const auto [end, ec] =
          std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      ec != std::errc() || end != port_text.data() + port_text.size()) {
    return failure(fmt::format("invalid port \"{}\"", port_text));
  }

  const bool head_method = request.method == "HEAD";
  StringBody whole(request.Body());
  StreamedBody& body = request.streamed_body != nullptr ? *request.streamed_body : whole;
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n", request.method,
                                 url.target, url.host);
  if (!url.userinfo.empty()) head += "Authorization: Basic " + Base64(url.userinfo) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!head_method && (request.method != "GET" || body.size() != 0)) {
    head += fmt::format("Content-Length: {}\r\n", body.size());
  }
  head += "\r\n";

  std::lock_guard lock(mu_);
  State& s = *state_;
  const auto start = SteadyClock::now();
  const auto deadline = start + timeout_;
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
  };
  const auto timed_out = [&] {
    return fmt::format("Operation timed out after {} milliseconds with 0 bytes received",
                       elapsed_ms());
  };

  std::string origin = fmt::format("{}://{}", url.scheme, url.host);
  if (s.origin != origin) s.Close();

  // Opens a connection to the URL's host: the addresses in turn until one accepts.
  const auto connect = [&]() -> std::expected<void, std::string> {
    s.Close();
    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    if (const auto address = asio::ip::make_address(url.host_name, ec); !ec) {
      endpoints.emplace_back(address, port);
    } else {
      if (events != nullptr) events->OnLookupStart();
      // The handler may run after this call has given up (a lookup that outlived the
      // time-out), so what it writes is shared with it rather than on this frame.
      struct Lookup {
        bool done = false;
        beast::error_code ec;
        tcp::resolver::results_type results;
      };
      auto lookup = std::make_shared<Lookup>();
      s.resolver.async_resolve(url.host_name, port_text,
                               [lookup](beast::error_code e, tcp::resolver::results_type r) {
                                 lookup->ec = e;
                                 lookup->results = std::move(r);
                                 lookup->done = true;
                               });
      s.io.restart();
      while (!lookup->done && s.io.run_one_until(deadline) > 0) {
      }
      if (!lookup->done) {
        s.resolver.cancel();
        return std::unexpected(timed_out());
      }
      if (lookup->ec || lookup->results.empty()) {
        return std::unexpected(fmt::format("Could not resolve host: {}", url.host_name));
      }
      for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    }

    beast::error_code last;
    for (const tcp::endpoint& endpoint : endpoints) {
      if (events != nullptr) events->OnConnectStart();
      beast::tcp_stream stream(s.io);
      stream.expires_at(deadline);
      bool done = false;
      stream.async_connect(endpoint, [&](beast::error_code e) {
        last = e;
        done = true;
      });
      RunUntilDone(s.io, done);
      if (last == beast::error::timeout) return std::unexpected(timed_out());
      if (last) continue;
      stream.socket().set_option(tcp::no_delay(true), ec);
      if (!https) {
        s.plain.emplace(std::move(stream));
      } else {
        if (!s.tls) {
          s.tls.emplace(asio::ssl::context::tls_client);
          s.tls->set_default_verify_paths(ec);
          s.tls->set_verify_mode(asio::ssl::verify_peer);
        }
        s.secure.emplace(std::move(stream), *s.tls);
        // The server's name for virtual hosting (an address is not sent), and the name its
        // certificate must carry.
        if (ec = {}, asio::ip::make_address(url.host_name, ec); ec) {
          // SSL_set_tlsext_host_name, without the macro's C cast.
          SSL_ctrl(s.secure->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                   TLSEXT_NAMETYPE_host_name, const_cast<char*>(url.host_name.c_str()));
        }
        s.secure->set_verify_callback(asio::ssl::host_name_verification(url.host_name));
        beast::get_lowest_layer(*s.secure).expires_at(deadline);
        done = false;
        s.secure->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
          last = e;
          done = true;
        });
        RunUntilDone(s.io, done);
        if (last == beast::error::timeout) {
          s.Close();
          return std::unexpected(timed_out());
        }
        if (last) {
          s.Close();
          return std::unexpected(fmt::format("TLS handshake failed: {}", last.message()));
        }
      }
      s.origin = origin;
      return {};
    }
    return std::unexpected(fmt::format("Failed to connect to {} port {} after {} ms: {}",
                                       url.host_name, port, elapsed_ms(), last.message()));
  };

  bool reused = !s.origin.empty();
  for (;;) {
    if (!reused) {
      if (auto r = connect(); !r) return failure(r.error());
    }
    if (events != nullptr) events->OnConnectionObtained();
    bool keep = false;
    std::expected<unsigned, Failure> status =
        s.plain ? Exchange(s.io, *s.plain, s.buffer, head, body, head_method, reused, deadline,
                           start, keep)
                : Exchange(s.io, *s.secure, s.buffer, head, body, head_method, reused, deadline,
                           start, keep);
    if (!keep) s.Close();
    if (status) return varnel::http::HttpResponse{static_cast<long>(*status)};
    if (status.error().retry_on_new_connection && SteadyClock::now() < deadline) {
      reused = false;
      continue;
    }
    return failure(status.error().reason);
  }
}

}  // namespace varnel::clients
