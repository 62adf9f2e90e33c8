// Serves the health router on 127.0.0.1 (a free port, printed as "port <n>") until SIGINT or
// SIGTERM, or at most --max-seconds (default 120), for bench/health_load.sh.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "varnel/async/server.h"
#include "varnel/base/wait_group.h"
#include "varnel/health/router.h"
#include "varnel/log/log.h"

int main(int argc, char** argv) {
  long max_seconds = 120;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--max-seconds") == 0) max_seconds = std::atol(argv[i + 1]);
  }
  if (max_seconds <= 0 || max_seconds > 600) max_seconds = 120;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask

  auto router = varnel::health::NewRouter("varnel");
  if (!router) {
    std::fprintf(stderr, "%s\n", router.error().Text().c_str());
    return 1;
  }
  varnel::log::SetThreshold(varnel::log::Level::kWarning);
  varnel::WaitGroup wg;
  varnel::async::StartedServer server = varnel::async::StartServerWithOptions(
      wg, "127.0.0.1", 0, (*router)->AsHandler(), varnel::async::ServerOptions{});
  if (server.port == 0) return 1;
  std::printf("port %d\n", server.port);
  std::fflush(stdout);

  const timespec limit{static_cast<time_t>(max_seconds), 0};
  sigtimedwait(&signals, nullptr, &limit);
  server.shutdown();
  wg.Wait();
  return 0;
}
