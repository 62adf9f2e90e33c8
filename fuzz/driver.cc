// Drives one fuzz harness. Every harness defines
//
//   int VarnelFuzzOne(const std::uint8_t* data, std::size_t size);
//
// which must accept any bytes, never crash, hang or leak, and return 0. Built with an AFL++
// compiler (the fuzz preset), the driver runs the harness in AFL++'s persistent mode over
// shared-memory test cases. Built with a plain compiler, it replays inputs: each argument is a
// file or a directory (every regular file in it, in name order); without arguments it reads one
// input from standard input. The replay prints each file before running it, so that a crash
// names its input.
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
__AFL_FUZZ_INIT();
#endif

namespace {

std::vector<char> ReadAll(std::FILE* f) {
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
#ifdef __AFL_FUZZ_TESTCASE_LEN
  (void)argc;
  (void)argv;
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(1000)) {
    const auto len = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);
    VarnelFuzzOne(buf, len);
  }
  return 0;
#else
  if (argc < 2) {
    const auto data = ReadAll(stdin);
    return VarnelFuzzOne(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (RunPath(argv[i]) != 0) status = 1;
  }
  return status;
#endif
}
