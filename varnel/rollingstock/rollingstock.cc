/*
 * Reads settings from the process environment and hands them out as text or as a number. The
 * getters go through LookupEnv, which answers from one process-wide map under a mutex and asks
 * getenv on a miss. They then turn a missing value into kErrNotFound and shape the rest.
 */
#include "varnel/rollingstock/rollingstock.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "varnel/base/strings.h"

namespace varnel::rollingstock {
namespace {

std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::string, std::less<>>& Cache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}

Result<std::string> Upper(std::string_view name) {
  auto v = LookupEnv(name);
  if (!v) return Fail(kErrNotFound);
  // Works on the copy that LookupEnv returned, so the cache keeps the text as it was set.
  return AsciiUpper(*v);
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  std::lock_guard lock(CacheMutex());
  auto& cache = Cache();
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  // The temporary string gives getenv the terminating zero that a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  cache.emplace(std::string(name), value);
  return std::string(value);
}

void ResetCacheForTest() {
  std::lock_guard lock(CacheMutex());
  Cache().clear();
}

Result<std::string> GetRollingStockRSUType() { return Upper("QUMA_RSU_TYPE"); }
Result<std::string> GetRollingStockRSUKZVType() { return Upper("QUMA_RSU_KZV_TYPE"); }
Result<std::string> GetRollingStockRSUSubType() { return Upper("QUMA_RSU_SUB_TYPE"); }
Result<std::string> GetRollingStockRSUKZVSubType() { return Upper("QUMA_RSU_KZV_SUBTYPE"); }

Result<uint64_t> GetRollingStockRSUCoaches() {
  auto v = LookupEnv("QUMA_RSU_COACHES");
  if (!v) return Fail(kErrNotFound);
  uint64_t n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n, 10);
  // from_chars stops at the first non-digit, so "12a" leaves ptr before end and is refused; 2^64
  // is refused through ec. The empty test stands first because front() needs a character.
  if (v->empty() || ec != std::errc() || ptr != end || v->front() == '+' || v->front() == '-') {
    return Fail(kErrInvalid);
  }
  return n;
}

Result<std::string> GetRollingStockNumber() {
  auto v = LookupEnv("QUMA_RSU_NR");
  if (!v) return Fail(kErrNotFound);
  return *v;
}

}  // namespace varnel::rollingstock
