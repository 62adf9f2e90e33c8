// Fuzzes the status message writer against nlohmann-json: the same record, built from the input
// with arbitrary bytes in every string (valid and invalid UTF-8, control characters, HTML
// characters, U+2028/U+2029) and arbitrary times, must come out byte for byte as nlohmann-json
// writes it with invalid UTF-8 replaced (error_handler_t::replace), after the writer's
// documented HTML-safe pass (< > & U+2028 U+2029 escaped), in field order, with an empty list
// written as null. Times are formatted in UTC and compared with a formatter built on
// std::chrono's calendar types.
//
// Input: a byte stream read front to back; strings are a length byte and that many bytes,
// counts and flags one byte, times eight bytes; the input ending early ends the record.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varnel/base/time.h"
#include "varnel/sender/message.h"

namespace {

using varnel::Time;
using varnel::sender::MessageRequest;
using varnel::sender::ReceivedDevice;
using varnel::sender::ReceivedDeviceProperty;

[[noreturn]] void Fault(const char* what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "message_fuzz: %s\n got: %s\nwant: %s\n", what, got.c_str(), want.c_str());
  std::abort();
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string String() {
    // The length byte is read first: the remaining size must be taken after it.
    const std::size_t wanted = Byte();
    const std::size_t n = std::min<std::size_t>(wanted, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  // Flag byte 0: the zero time; otherwise eight bytes of Unix nanoseconds.
  Time AnyTime() {
    if (Byte() % 4 == 0) return Time();
    std::int64_t ns = 0;
    const std::size_t n = std::min<std::size_t>(sizeof ns, size_ - pos_);
    std::memcpy(&ns, data_ + pos_, n);
    pos_ += n;
    // Two days inside the representable range, so that the reference formatter's day and
    // second arithmetic cannot overflow; times within two days of year 1677 or 2262 are left
    // out.
    constexpr std::int64_t kMargin = std::int64_t{2} * 86400 * 1000000000;
    ns = std::clamp(ns, std::numeric_limits<std::int64_t>::min() + kMargin,
                    std::numeric_limits<std::int64_t>::max() - kMargin);
    return Time::FromUnixNanos(ns);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// RFC 3339 in UTC with the fraction trimmed of trailing zeros; the zero time as year 1.
std::string ReferenceTime(Time t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  const sys_time<nanoseconds> tp = t.point();
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(tp) - day};
  const auto nanos = (tp - floor<seconds>(tp)).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + "Z";
}

nlohmann::ordered_json ToJson(const MessageRequest& m) {
  nlohmann::ordered_json devices = nullptr;
  for (const auto& d : m.device) {
    nlohmann::ordered_json props = nullptr;
    for (const auto& p : d.device_property) {
      props.push_back({{"propertyName", p.property_name},
                       {"propertyValue", p.property_value},
                       {"propertyIsAvailable", p.property_is_available},
                       {"timeOfMeasurement", ReferenceTime(p.time_of_measurement)}});
    }
    devices.push_back({{"DeviceProperty", props},
                       {"deviceIdentification", d.device_identification},
                       {"deviceIsAvailable", d.device_is_available}});
  }
  return {{"Device", devices},
          {"KZV-Header",
           {{"rollingStockNumber", m.kzv_header.rolling_stock_number},
            {"timeOfGeneration", ReferenceTime(m.kzv_header.time_of_generation)}}}};
}

// nlohmann-json's compact form with replacement, then the HTML-safe pass. '<', '>', '&' and
// U+2028/U+2029 occur only inside strings, so the pass over the whole text is exact.
std::string Reference(const MessageRequest& m) {
  const std::string raw = ToJson(m).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  static const bool utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
  }();
  (void)utc;

  Reader in(data, size);
  MessageRequest m;
  m.kzv_header.rolling_stock_number = in.String();
  m.kzv_header.time_of_generation = in.AnyTime();
  const int devices = in.Byte() % 4;
  for (int i = 0; i < devices; ++i) {
    ReceivedDevice d;
    d.device_identification = in.String();
    d.device_is_available = (in.Byte() & 1) != 0;
    const int props = in.Byte() % 5;
    for (int k = 0; k < props; ++k) {
      ReceivedDeviceProperty p;
      p.property_name = in.String();
      p.property_value = in.String();
      p.property_is_available = (in.Byte() & 1) != 0;
      p.time_of_measurement = in.AnyTime();
      d.device_property.push_back(std::move(p));
    }
    m.device.push_back(std::move(d));
  }

  const std::string got = varnel::sender::MarshalMessage(m);
  const std::string want = Reference(m);
  if (got != want) Fault("writer and nlohmann-json differ", got, want);

  std::string appended = "prefix";
  varnel::sender::AppendMessageJson(appended, m);
  if (std::string_view(appended).substr(6) != got) Fault("append differs", appended, got);
  return 0;
}
