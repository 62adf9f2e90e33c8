#include "varnel/main/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnel {
namespace {

struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  int caught = 0;  // first caught signal, 0 while none
};

Watcher& GetWatcher() {
  static Watcher* w = new Watcher();  // lives as long as the detached thread
  return *w;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void DieBySignal(int sig) {
  // The default effect: end the process by the signal itself.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void WatchLoop() {
  const sigset_t set = StopSignals();
  Watcher& w = GetWatcher();
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(w.mu);
    if (!w.armed) {
      lock.unlock();
      DieBySignal(sig);
    }
    if (w.caught == 0) {
      w.caught = sig;
      w.cv.notify_all();
    }
    // Later signals are ignored: a shutdown in progress is not interrupted.
  }
}

}  // namespace

void InstallSignalWatcher() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WatchLoop).detach();
}

void ArmSignalWatcher() {
  Watcher& w = GetWatcher();
  std::lock_guard lock(w.mu);
  w.armed = true;
}

int WaitForSignal() {
  Watcher& w = GetWatcher();
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.caught != 0; });
  return w.caught;
}

}  // namespace varnel
