#include "varnel/base/time.h"

#include <time.h>

#include <cstdio>

namespace varnel {
namespace {

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

void AppendTime(std::string& out, Time t, Fraction fraction, bool utc_only) {
  if (t.IsZero()) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  using namespace std::chrono;
  const int64_t ns_total = t.UnixNanos();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm_buf {};
  if (utc_only) {
    gmtime_r(&tt, &tm_buf);
  } else {
    localtime_r(&tt, &tm_buf);
  }
  const long offset = utc_only ? 0 : tm_buf.tm_gmtoff;
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                              tm_buf.tm_year + 1900, tm_buf.tm_mon + 1, tm_buf.tm_mday,
                              tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  if (fraction == Fraction::kMillis) {
    const int ms = static_cast<int>(nanos / 1'000'000);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + ms / 100));
    Append2(out, ms % 100);
  } else if (fraction == Fraction::kTrimmedNanos && nanos != 0) {
    char digits[10];
    int64_t v = nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  long off = offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  const int minutes = static_cast<int>(off / 60);
  Append2(out, minutes / 60);
  out.push_back(':');
  Append2(out, minutes % 60);
}

std::string FormatTime(Time t, Fraction fraction, bool utc_only) {
  std::string out;
  out.reserve(40);
  AppendTime(out, t, fraction, utc_only);
  return out;
}

void AppendRFC3339Nano(std::string& out, Time t) {
  AppendTime(out, t, Fraction::kTrimmedNanos, false);
}

}  // namespace varnel
