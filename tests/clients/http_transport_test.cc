// The HTTP transport against scripted servers on 127.0.0.1: the request's form, when a kept-alive
// connection is reused or given up, the resend on a connection the server closed while idle,
// and certificate checks over https.
#include "varnel/clients/http_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "varnel/async/test_http_client.h"
#include "varnel/base/streamed_body.h"

namespace varnel::clients {
namespace {

using ::testing::HasSubstr;

constexpr std::chrono::seconds kTimeout{2};

using async::testing::ReadableSoon;

// Answers the requests it receives, in order, with the scripted replies; after a reply marked
// `close` it closes that connection. Records each request's head and body.
class ScriptServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
  };

  explicit ScriptServer(std::vector<Reply> script) : script_(std::move(script)) {
    const async::testing::LoopbackListener listener = async::testing::ListenOnLoopback();
    if (listener.fd < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!ReadableSoon(fd_)) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      accepted_.fetch_add(1);
      ServeConnection(stop, conn);
      ::close(conn);
    }
  }
  void ServeConnection(std::stop_token stop, int conn) {
    std::string buffer;
    while (!stop.stop_requested()) {
      const size_t end = buffer.find("\r\n\r\n");
      size_t length = 0;
      if (end != std::string::npos) {
        if (const size_t at = buffer.find("Content-Length: ");
            at != std::string::npos && at < end) {
          length = std::stoul(buffer.substr(at + 16));
        }
      }
      if (end == std::string::npos || buffer.size() < end + 4 + length) {
        if (!ReadableSoon(conn)) continue;
        char chunk[4096];
        const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      Reply reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(buffer.substr(0, end + 4 + length));
        if (next_ < script_.size()) reply = script_[next_++];
      }
      buffer.erase(0, end + 4 + length);
      if (::send(conn, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) < 0 || reply.close) {
        return;
      }
    }
  }

  const std::vector<Reply> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  size_t next_ = 0;                    // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::jthread thread_;
};

http::HttpRequest Request(const std::string& method, const std::string& url,
                          std::string body = "") {
  http::HttpRequest request;
  request.method = method;
  request.url = http::ParseUrl(url).value();
  request.body = std::move(body);
  return request;
}

TEST(HttpTransportTest, RequestCarriesItsHeadAndBody) {
  ScriptServer server(
      {{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  HttpTransport transport(kTimeout);
  const std::string port = server.Base().substr(server.Base().rfind(':') + 1);
  http::HttpRequest put =
      Request("PUT", "http://us%65r:p%40ss@127.0.0.1:" + port + "/a%20b/c?x=1&y=2#frag", "{}");
  put.headers = {{"Content-Type", "application/json"}};
  ASSERT_EQ(transport.Do(put, nullptr).value().status_code, 204);
  ASSERT_EQ(transport.Do(Request("GET", server.Base() + "/g"), nullptr).value().status_code, 200);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // "user:p@ss" in base64; the fragment is not sent.
  EXPECT_EQ(requests[0], "PUT /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                             "\r\nAccept: */*\r\nAuthorization: Basic dXNlcjpwQHNz\r\n"
                             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(requests[1], "GET /g HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(server.accepted(), 1);
}

// Each case: the first request's reply, then whether a second request still finds the first
// connection open.
TEST(HttpTransportTest, ConnectionIsKeptOnlyAfterAWholeAnswer) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    unsigned status;
    bool kept;
  };
  const Case cases[] = {
      {"no body", "PUT", "HTTP/1.1 204 No Content\r\n\r\n", 204, true},
      {"whole body", "PUT", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, true},
      {"informational heads first", "PUT",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 204 No "
       "Content\r\n\r\n",
       204, true},
      {"head answered with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200,
       true},
      {"server closes", "PUT", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", 204, false},
      {"chunked body", "PUT",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, false},
      {"body longer than announced", "PUT", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokay", 200,
       false},
      {"body still missing", "PUT", "HTTP/1.1 503 Busy\r\nContent-Length: 10\r\n\r\nabc", 503,
       false},
      {"HTTP/1.0 answer", "PUT", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server({{c.reply}, {"HTTP/1.1 204 No Content\r\n\r\n"}});
    HttpTransport transport(kTimeout);
    auto first = transport.Do(Request(c.method, server.Base() + "/x", "{}"), nullptr);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(first->status_code, c.status);
    auto second = transport.Do(Request("PUT", server.Base() + "/x", "{}"), nullptr);
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(second->status_code, 204);
    EXPECT_EQ(server.accepted(), c.kept ? 1 : 2);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(HttpTransportTest, ConnectionClosedWhileIdleIsReplacedAndTheRequestSentOnce) {
  // The server answers whole and then closes without saying so: the transport finds out only
  // when it reuses the connection.
  ScriptServer server(
      {{"HTTP/1.1 204 No Content\r\n\r\n", /*close=*/true}, {"HTTP/1.1 204 No Content\r\n\r\n"}});
  HttpTransport transport(kTimeout);
  ASSERT_TRUE(transport.Do(Request("PUT", server.Base() + "/x", "1"), nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = transport.Do(Request("PUT", server.Base() + "/x", "2"), nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->status_code, 204);
  EXPECT_EQ(server.accepted(), 2);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1], ::testing::EndsWith("\r\n\r\n2"));
}

// A body that announces `announced` bytes and writes `pieces`.
class PiecesBody final : public StreamedBody {
 public:
  PiecesBody(size_t announced, std::vector<std::string> pieces)
      : announced_(announced), pieces_(std::move(pieces)) {}
  size_t size() const override { return announced_; }
  void Produce(BodyWriter& writer) override {
    for (const std::string& piece : pieces_) {
      if (!writer.Write(piece)) return;
    }
  }

 private:
  size_t announced_;
  std::vector<std::string> pieces_;
};

// A streamed body goes out as its pieces behind the announced length; one whose bytes differ
// from that length fails the send and the connection is closed, so the server never takes a
// wrong body for a whole one, and the next request goes out on a new connection.
TEST(HttpTransportTest, StreamedBodyIsSentOnlyWhenItsLengthIsRight) {
  struct Case {
    const char* name;
    size_t announced;
    std::vector<std::string> pieces;
    const char* error;  // null: sent
  };
  const Case cases[] = {
      {"pieces as announced", 9, {"abc", "", "defg", "hi"}, nullptr},
      {"fewer bytes", 9, {"abc", "def"}, "Send failure: body of 6 bytes, 9 announced"},
      {"no bytes", 9, {}, "Send failure: body of 0 bytes, 9 announced"},
      {"more bytes in the first piece",
       2,
       {"abc"},
       "Send failure: body longer than its announced 2 bytes"},
      {"more bytes in a later piece",
       5,
       {"abc", "def"},
       "Send failure: body longer than its announced 5 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 204 No Content\r\n\r\n"}});
    HttpTransport transport(kTimeout);
    PiecesBody body(c.announced, c.pieces);
    http::HttpRequest put = Request("PUT", server.Base() + "/x");
    put.streamed_body = &body;
    const auto sent = transport.Do(put, nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
      EXPECT_EQ(sent->status_code, 204);
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().Text(), "Put \"" + server.Base() + "/x\": " + c.error);
    }
    ASSERT_TRUE(transport.Do(Request("PUT", server.Base() + "/x", "next"), nullptr).has_value());
    const auto requests = server.requests();
    if (c.error == nullptr) {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_THAT(requests[0], ::testing::EndsWith("Content-Length: 9\r\n\r\nabcdefghi"));
      EXPECT_EQ(server.accepted(), 1);
    } else {
      ASSERT_EQ(requests.size(), 1u);  // the cut request never completed
      EXPECT_THAT(requests[0], ::testing::EndsWith("Content-Length: 4\r\n\r\nnext"));
      EXPECT_EQ(server.accepted(), 2);
    }
  }
}

TEST(HttpTransportTest, ErrorsNameTheMethodTheUrlAndTheReason) {
  const std::string unused = "http://127.0.0.1:1/x";
  struct Case {
    const char* name;
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {"refused", unused, "Failed to connect to 127.0.0.1 port 1 after "},
      {"unsupported scheme", "ftp://127.0.0.1:1/x", "unsupported protocol scheme \"ftp\""},
      {"port out of range", "http://127.0.0.1:70000/x", "invalid port \"70000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTransport transport(kTimeout);
    auto r = transport.Do(Request("PUT", c.url, "{}"), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("Put \"" + c.url + "\": " + c.reason));
  }
}

// A self-signed certificate for 127.0.0.1 (an IP address entry) and its key, in PEM files.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

Certificate MakeCertificate(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test server"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  Certificate out{dir / "cert.pem", dir / "key.pem"};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Accepts TLS connections on 127.0.0.1 and answers every request head with 204.
class TlsServer {
 public:
  explicit TlsServer(const Certificate& c) {
    namespace ssl = boost::asio::ssl;
    context_.use_certificate_chain_file(c.cert);
    context_.use_private_key_file(c.key, ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~TlsServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!ReadableSoon(acceptor_.native_handle())) continue;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket = acceptor_.accept(ec);
      if (ec) continue;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), context_);
      if (!ReadableSoon(stream.next_layer().native_handle())) continue;
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      std::string buffer;
      char chunk[1024];
      while (buffer.find("\r\n\r\n") == std::string::npos) {
        const size_t n = stream.read_some(boost::asio::buffer(chunk), ec);
        if (ec) break;
        buffer.append(chunk, n);
      }
      boost::asio::write(stream,
                         boost::asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")), ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::jthread thread_;
};

TEST(HttpTransportTest, HttpsChecksTheCertificateAndItsName) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("http_transport_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Certificate certificate = MakeCertificate(dir);
  TlsServer server(certificate);
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    bool trusted;         // the certificate is made the one trusted authority
    std::string host;     // the URL's host
    const char* outcome;  // empty: status 204
  };
  const Case cases[] = {
      {"untrusted", false, "127.0.0.1", "TLS handshake failed: certificate verify failed"},
      {"trusted", true, "127.0.0.1", ""},
      {"trusted, other name", true, "localhost", "TLS handshake failed: certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The system's trusted authorities, as OpenSSL finds them, are read from this file when it
    // is set.
    const std::string trust = c.trusted ? certificate.cert.string() : (dir / "none.pem").string();
    ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    HttpTransport transport(kTimeout);
    const std::string url = "https://" + c.host + ":" + port + "/x";
    auto r = transport.Do(Request("PUT", url, "{}"), nullptr);
    if (*c.outcome == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->status_code, 204);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.outcome));
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::clients
