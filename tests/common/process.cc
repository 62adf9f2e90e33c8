/*
 * Runs a program with fork and execve, its output going to files in a fresh directory, so that a
 * test can read it both while the child runs and after it has ended. Wait reaps the child and
 * records that, after which neither Signal nor the destructor touches its pid again. The
 * destructor kills a child not yet reaped and removes the directory, so output has to be read
 * before then. Temporary directories and the path of the binary under test are provided here as
 * well.
 */
#include "tests/common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "varnel/async/test_http_client.h"

namespace varnel::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ChildProcess ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
  ChildProcess p;
  char tmpl[] = "/tmp/varnel-child-XXXXXX";
  p.dir_ = mkdtemp(tmpl);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  std::map<std::string, std::string> full = env;
  if (!full.contains("PATH")) full["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (!full.contains("TZ") && std::getenv("TZ") != nullptr) full["TZ"] = std::getenv("TZ");
  for (const auto& [k, v] : full) env_s.push_back(k + "=" + v);
  // These pointers refer into argv_s and env_s, which must not change any more. All of it is
  // prepared before the fork, because the child of a program with several threads may only make
  // async-signal-safe calls until execve.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = p.dir_ + "/stdout", err = p.dir_ + "/stderr";
  p.pid_ = fork();
  if (p.pid_ == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // A blocked signal stays blocked across fork and execve, so without this a child of a test
    // that blocks SIGTERM would not react to it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
    // from the test program, and Wait then reports status 127.
    _exit(127);
  }
  return p;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), dir_(std::move(other.dir_)) {
  // With no pid and no directory left, the destructor of the moved-from object does nothing.
  other.pid_ = -1;
  other.dir_.clear();
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ChildProcess::Signal(int sig) const {
  // Once the child is reaped, the system may give its pid to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Looks every 10 ms, and at least once even with a zero timeout. An exit with 3 gives exited and
// status 3; a death by SIGKILL gives signal 9 and leaves status at -1. After a timeout the child
// keeps running and can be waited for again.
ExitResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  ExitResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) {
        r.exited = true;
        r.status = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
      }
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches text written during the final sleep.
  return Output().find(text) != std::string::npos;
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }

std::string ChildProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

std::string ChildProcess::Output() const {
  return ReadFile(dir_ + "/stderr") + ReadFile(dir_ + "/stdout");
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/varnel-test-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the path is returned.
  std::ofstream(p) << content;
  return p;
}

int FreeTcpPort() { return async::testing::FreeLoopbackPort(); }

std::string VarnelBinary() {
  // The environment variable wins over the compiled-in path.
  if (const char* env = std::getenv("VARNEL_BINARY")) return env;
  return VARNEL_BINARY;
}

}  // namespace varnel::testing
