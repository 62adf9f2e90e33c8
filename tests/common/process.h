// File: tests/common/process.h
//
// Runs a program as a child process for tests that check the built binary from outside:
// its environment, its standard output and error (captured to files), signals and its exit.
//
//   ChildProcess p = ChildProcess::Start(binary, {"-config", path}, {{"QUMA_RSU_TYPE", "TVAR"}});
//   p.WaitForOutput("Started varnel", 10s);
//   p.Signal(SIGTERM);
//   ExitResult r = p.Wait(15s);   // r.exited, r.status, r.signal
//
// The child starts with an empty environment plus the given variables (and PATH, TZ).
// A child still running when the object is destroyed is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace varnel::testing {

struct ExitResult {
  bool exited = false;  // ended by exit(); false: by a signal or still running
  int status = -1;
  int signal = 0;
  bool timed_out = false;
};

class ChildProcess {
 public:
  static ChildProcess Start(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  void Signal(int sig) const;
  ExitResult Wait(std::chrono::milliseconds timeout);
  // True when `text` appears in standard output or error within `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  std::string Output() const;  // standard error followed by standard output
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

// A fresh temporary directory, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// Path of the built varnel binary (from the VARNEL_BINARY compile definition).
std::string VarnelBinary();

}  // namespace varnel::testing
