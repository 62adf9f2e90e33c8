#include "varnel/base/time.h"

#include <time.h>

#include <cstdio>

namespace varnel {
namespace {

template <typename Out>
void Append2(Out& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Writes the `len` decimal digits of `v`, with leading zeros.
void AppendDigits(std::string& out, int64_t v, int len) {
  char digits[10];
  for (int i = len - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(digits, static_cast<size_t>(len));
}
void AppendDigits(ByteCount& out, int64_t, int len) {
  out.append(nullptr, static_cast<size_t>(len));
}

// The calendar conversion (a time-zone look-up under a lock, then printf) is the dear part;
// a message writes thousands of times of the same few seconds, so each thread keeps the
// last two seconds it converted, in UTC and in local time: the polls a message reports fall
// within the last interval, which usually spans two calendar seconds, and its devices come
// in name order, not time order. A local one is reused only while the zone is the one it was
// converted in (tzset names another zone after TZ changed).
struct Second {
  int64_t secs = 0;
  bool valid = false;
  const char* zone[2] = {nullptr, nullptr};
  long offset = 0;
  int len = 0;
  char text[32];
};
struct Seconds {
  Second entry[2];
  int older = 0;  // the entry a new second replaces
};

// The calendar text of second `secs` since the epoch (UTC or local) and its zone offset.
const Second& CalendarSecond(int64_t secs, bool utc_only) {
  thread_local Seconds last[2];
  Seconds& seconds = last[utc_only ? 1 : 0];
  const auto usable = [&](const Second& s) {
    return s.valid && s.secs == secs &&
           (utc_only || (s.zone[0] == tzname[0] && s.zone[1] == tzname[1]));
  };
  Second* hit = usable(seconds.entry[0])   ? &seconds.entry[0]
                : usable(seconds.entry[1]) ? &seconds.entry[1]
                                           : nullptr;
  if (hit == nullptr) {
    hit = &seconds.entry[seconds.older];
    seconds.older ^= 1;
    Second& cached = *hit;
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm_buf {};
    if (utc_only) {
      gmtime_r(&tt, &tm_buf);
    } else {
      localtime_r(&tt, &tm_buf);
    }
    cached.offset = utc_only ? 0 : tm_buf.tm_gmtoff;
    cached.len = std::snprintf(cached.text, sizeof cached.text, "%04d-%02d-%02dT%02d:%02d:%02d",
                               tm_buf.tm_year + 1900, tm_buf.tm_mon + 1, tm_buf.tm_mday,
                               tm_buf.tm_hour, tm_buf.tm_min, tm_buf.tm_sec);
    cached.secs = secs;
    cached.valid = true;
    cached.zone[0] = tzname[0];
    cached.zone[1] = tzname[1];
  }
  return *hit;
}

// Writes `t` to `out`, a std::string or a ByteCount (which only counts the bytes).
template <typename Out>
void AppendTime(Out& out, Time t, Fraction fraction, bool utc_only) {
  if (t.IsZero()) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  const int64_t ns_total = t.UnixNanos();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const Second& cached = CalendarSecond(secs, utc_only);
  const long offset = cached.offset;
  out.append(cached.text, static_cast<size_t>(cached.len));
  if (fraction == Fraction::kMillis) {
    const int ms = static_cast<int>(nanos / 1'000'000);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + ms / 100));
    Append2(out, ms % 100);
  } else if (fraction == Fraction::kTrimmedNanos && nanos != 0) {
    // The digits without the trailing zeros: their number first, then (when writing) the digits.
    int64_t kept = nanos;
    int len = 9;
    while (kept % 10 == 0) {
      kept /= 10;
      --len;
    }
    out.push_back('.');
    AppendDigits(out, kept, len);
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

}  // namespace

std::string FormatTime(Time t, Fraction fraction, bool utc_only) {
  std::string out;
  out.reserve(40);
  AppendTime(out, t, fraction, utc_only);
  return out;
}

void AppendRFC3339Nano(std::string& out, Time t) {
  AppendTime(out, t, Fraction::kTrimmedNanos, false);
}

void AppendRFC3339Nano(ByteCount& out, Time t) {
  AppendTime(out, t, Fraction::kTrimmedNanos, false);
}

}  // namespace varnel
