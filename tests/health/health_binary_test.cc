// Starts the built varnel binary with the example configuration on free loopback ports and
// checks the health endpoints on its service port from outside, then stops it with SIGTERM.
//
// The binary polls the example devices (127.0.0.1:16101 and :16102, no agent answers) and
// sends to a device monitoring URL on a free loopback port where nothing listens.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "varnel/async/test_http_client.h"

extern char** environ;

namespace varnel {
namespace {

using namespace std::chrono_literals;
using async::testing::FreeLoopbackPort;
using async::testing::TestConnection;

#ifdef VARNEL_BINARY
constexpr const char* kBinary = VARNEL_BINARY;
#else
constexpr const char* kBinary = "";
#endif

// A child process that is stopped (SIGTERM, then SIGKILL) and reaped when it goes out of
// scope, also when the test fails half-way.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& output_file) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    if (!WaitExit(15s)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] bool exited() const { return exited_; }
  [[nodiscard]] int status() const { return status_; }

  // True when the process has ended within `timeout` (status() then holds its wait status).
  bool WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return exited_;
  }

  void Terminate() { ::kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HealthBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnel-health-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Output() const { return ReadFile(dir_ / "output.log"); }

  // The binary to run: VARNEL_BINARY in the environment runs another build of it.
  static std::string Binary() {
    const char* override_binary = std::getenv("VARNEL_BINARY");
    return override_binary != nullptr ? override_binary : kBinary;
  }

  // The environment of a run with the example configuration, nothing listening at the device
  // monitoring URL, and the given service and metrics ports (as text, taken as written).
  std::vector<std::string> Environment(const std::string& port,
                                       const std::string& metrics_port) const {
    const std::string examples = VARNEL_EXAMPLES_DIR;
    return {
        "PATH=/usr/bin:/bin",
        "TZ=UTC",
        "TMPDIR=" + dir_.string(),
        "QUMA_RSU_TYPE=TVAR",
        "PAAS_ENV=false",
        "QUMA_RSU_KZV_TYPE=TVAR",
        "QUMA_RSU_KZV_SUBTYPE=X8",
        "QUMA_RSU_NR=1234",
        "VARNEL__SERVICE__PORT=" + port,
        "VARNEL__PARAMS__DEVICE_CONFIG_FILES__BASE_DIRECTORY=" + examples,
        "VARNEL__PARAMS__DEVICE_MONITORING_LOGIC_SERVICE_URL=http://127.0.0.1:" +
            std::to_string(FreeLoopbackPort()) + "/api/v1",
        "VARNEL__CHAINMONITORING__SPOOL_DIRECTORY=" + (dir_ / "spool").string(),
        "VARNEL__METRICS__PROMETHEUS__PORT=" + metrics_port,
    };
  }

  std::filesystem::path dir_;
};

// Needs the health router served on the service port by the entry point; until that is wired
// in, the port never opens and this test fails at "service port did not open".
TEST_F(HealthBinaryTest, EndpointsOnServicePort) {
  const std::string binary = Binary();
  ASSERT_TRUE(std::filesystem::exists(binary)) << "varnel binary not built: '" << binary << "'";
  const int port = FreeLoopbackPort();
  const int metrics_port = FreeLoopbackPort();
  ASSERT_GT(port, 0);

  const std::string examples = VARNEL_EXAMPLES_DIR;
  Child child(binary, {"-config", examples + "/varnel.yml"},
              Environment(std::to_string(port), std::to_string(metrics_port)),
              (dir_ / "output.log").string());
  ASSERT_TRUE(child.started());

  // Wait for the service port to accept connections. The start banner is logged after the
  // health server has started, so once it is out the port must open at once.
  bool open = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  bool banner_seen = false;
  while (!open && std::chrono::steady_clock::now() < deadline) {
    if (child.WaitExit(0ms)) break;
    open = TestConnection::Dial(port, 1s).has_value();
    if (!open) std::this_thread::sleep_for(50ms);
    if (!banner_seen && Output().find("Started varnel(") != std::string::npos) {
      banner_seen = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + 2s);
    }
  }
  ASSERT_TRUE(open) << "service port did not open" << (child.exited() ? " (binary exited)" : "")
                    << "; output:\n"
                    << Output();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"GET", "/livez", 200, "", ""},
      {"GET", "/readyz", 200, "", ""},
      {"GET", "/infoz", 200, R"({"service_name":"varnel","readiness_conditions":{}})",
       "application/json"},
      {"POST", "/readyz", 405, "", ""},
      {"GET", "/unknown", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  auto conn = TestConnection::Dial(port);  // one kept-alive connection for all requests
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = conn->RoundTrip(c.method, c.target);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->headers["content-type"], c.content_type);
  }

  // SIGTERM with the kept-alive connection still open: a clean stop within the bound.
  child.Terminate();
  ASSERT_TRUE(child.WaitExit(20s)) << "no exit after SIGTERM; output:\n" << Output();
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0)
      << "wait status " << child.status() << "; output:\n"
      << Output();
  const std::string output = Output();
  EXPECT_NE(output.find("http server shutdown complete"), std::string::npos) << output;
  EXPECT_NE(output.find("varnel service shutdown gracefully"), std::string::npos) << output;
}

// A service or metrics port outside 1..65535 is a port that cannot be listened on: it is
// logged, nothing is served on it nor on the port it would wrap to in 16 or 32 bits, and the
// service runs on until SIGTERM as it does when a port is taken.
TEST_F(HealthBinaryTest, PortsOutOfRangeServeNothing) {
  const std::string binary = Binary();
  ASSERT_TRUE(std::filesystem::exists(binary)) << "varnel binary not built: '" << binary << "'";
  const int port = FreeLoopbackPort();
  const int metrics_port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_GT(metrics_port, 0);
  const int64_t k32 = int64_t{1} << 32;
  const struct {
    const char* name;
    int64_t port, metrics_port;
  } cases[] = {
      {"wraps in 32 bits", k32 + port, k32 + metrics_port},
      {"wraps in 16 bits", 65536 + port, 65536 + metrics_port},
      {"negative", port - k32, metrics_port - k32},
  };
  const std::string examples = VARNEL_EXAMPLES_DIR;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(binary, {"-config", examples + "/varnel.yml"},
                Environment(std::to_string(c.port), std::to_string(c.metrics_port)),
                (dir_ / "output.log").string());
    ASSERT_TRUE(child.started());
    // The banner follows both servers' start, and with them their listen errors.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Output().find("Started varnel(") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !child.WaitExit(0ms)) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string output = Output();
    ASSERT_NE(output.find("Started varnel("), std::string::npos) << output;
    for (const int64_t configured : {c.port, c.metrics_port}) {
      const std::string invalid = fmt::format("invalid port {}", configured);
      EXPECT_NE(output.find(invalid), std::string::npos) << invalid << "; output:\n" << output;
    }
    EXPECT_FALSE(TestConnection::Dial(port, 1s).has_value()) << "service port served";
    EXPECT_FALSE(TestConnection::Dial(metrics_port, 1s).has_value()) << "metrics port served";
    EXPECT_FALSE(child.WaitExit(0ms)) << "binary exited; output:\n" << output;

    child.Terminate();
    ASSERT_TRUE(child.WaitExit(20s)) << "no exit after SIGTERM; output:\n" << Output();
    EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0)
        << "wait status " << child.status() << "; output:\n"
        << Output();
  }
}

}  // namespace
}  // namespace varnel
