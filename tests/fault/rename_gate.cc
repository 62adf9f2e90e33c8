// A slow file system for one directory, as an LD_PRELOAD shim: rename() into the directory
// named by FAULT_GATE_TARGET waits while the file FAULT_GATE_DIR/closed exists. Before it
// waits it creates FAULT_GATE_DIR/entered, so a test knows that a file is being moved into
// that directory at this moment (a spool flush is in flight) and can act on it, then open
// the gate by removing "closed". Every other call goes straight to the C library. A wait
// ends after at most kMaxWait whatever the gate says, so a lost test cannot hang the process.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr auto kMaxWait = std::chrono::seconds(30);
constexpr auto kPollEvery = std::chrono::milliseconds(10);

using RenameFn = int (*)(const char*, const char*);

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void WaitAtGate(const char* newpath) {
  const char* target = std::getenv("FAULT_GATE_TARGET");
  const char* dir = std::getenv("FAULT_GATE_DIR");
  if (target == nullptr || dir == nullptr || *target == '\0') return;
  if (std::strncmp(newpath, target, std::strlen(target)) != 0) return;
  const std::string closed = std::string(dir) + "/closed";
  if (!Exists(closed)) return;
  const std::string entered = std::string(dir) + "/entered";
  const int fd = ::open(entered.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
  while (Exists(closed) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace

extern "C" int rename(const char* oldpath, const char* newpath) {
  static const auto next = reinterpret_cast<RenameFn>(::dlsym(RTLD_NEXT, "rename"));
  WaitAtGate(newpath);
  return next(oldpath, newpath);
}
