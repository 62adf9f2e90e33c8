// Drives one fuzz harness. Every harness defines
//
//   int VarnelFuzzOne(const std::uint8_t* data, std::size_t size);
//
// which must accept any bytes, never crash, hang or leak, and return 0. Given arguments, the
// driver replays inputs: each argument is a file or a directory (every regular file in it, in
// name order); the replay prints each file before running it, so that a crash names its input.
// Without arguments, a binary built with an AFL++ compiler (the fuzz preset) runs the harness
// in AFL++'s persistent mode over shared-memory test cases (outside afl-fuzz it reads one input
// from standard input); a binary built with a plain compiler reads one input from standard
// input.
//
// In persistent mode one process runs many inputs, so a harness must leave no state behind
// that changes how the next input runs, or AFL++ reports unstable edges and crashes that do
// not reproduce. Each input is copied into a buffer of exactly its size, so that a read past
// its end is a fault an address sanitizer sees rather than a read of the next test case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size);

#ifdef __AFL_FUZZ_TESTCASE_LEN
// AFL++'s macros use C casts, statement expressions and narrowing conversions.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
__AFL_FUZZ_INIT();
#endif

namespace {

[[maybe_unused]] std::vector<char> ReadAll(std::FILE* f) {
  std::vector<char> out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

int RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), data.size());
  return VarnelFuzzOne(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

int RunPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "cannot stat %s\n", path.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) return RunFile(path);
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(path + "/" + name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  int status = 0;
  for (const auto& n : names) {
    struct stat fst {};
    if (stat(n.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && RunFile(n) != 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
      if (RunPath(argv[i]) != 0) status = 1;
    }
    return status;
  }
#ifdef __AFL_FUZZ_TESTCASE_LEN
  // The fork server starts here: whatever a harness starts lazily (threads, sockets) is
  // started in the forked child, never in the parent that only forks.
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    const auto len = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);
    const std::vector<std::uint8_t> input(buf, buf + len);
    VarnelFuzzOne(input.data(), input.size());
  }
  return 0;
#else
  const auto data = ReadAll(stdin);
  return VarnelFuzzOne(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
#endif
}
