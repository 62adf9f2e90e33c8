// Catches descriptor leaks in harnesses that open sockets: call once per input. After a
// warm-up it takes the process's open descriptor count as a baseline, and every so many inputs
// aborts when the count has grown by more than a small slack (descriptors that other threads
// close a moment later).
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace varnel::fuzz {

inline std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

inline void CheckNoDescriptorGrowth(const char* harness) {
  constexpr std::size_t kWarmUp = 50;
  constexpr std::size_t kEvery = 500;
  constexpr std::size_t kSlack = 16;
  static std::size_t inputs = 0;
  static std::size_t baseline = 0;
  ++inputs;
  if (inputs == kWarmUp) baseline = OpenDescriptors();
  if (inputs > kWarmUp && inputs % kEvery == 0) {
    const std::size_t now = OpenDescriptors();
    if (now > baseline + kSlack) {
      std::fprintf(stderr, "%s: open descriptors grew from %zu to %zu\n", harness, baseline, now);
      std::abort();
    }
  }
}

}  // namespace varnel::fuzz
