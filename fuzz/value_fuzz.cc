// Fuzzes the decoded value of a binding through typed parsing to the reported text: ParseValue,
// ParseString (every format), TypeName, castToString and every kind of property rule (ping,
// count, transform, split, none with fail values), with the log lines they write formatted.
//
// Input: byte 0 the binding's type tag; byte 1 which alternative of the decoded value the
// rest fills (the manager's decoding gives each tag one alternative, but the parsers must
// also cope with a mismatched one); byte 2 the string format; the rest the value's bytes
// (numbers little-endian, zero-padded; text alternatives ASCII, as the manager makes them).
//
// Checks, beyond not crashing: parsed and reported texts are valid UTF-8; valid UTF-8 bytes
// parse to themselves; "hex" gives two lower-case digits per byte separated by ':'; a
// property keeps its entries' number and names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/device/properties.h"
#include "varnel/log/log.h"
#include "varnel/snmp/value.h"

namespace {

using varnel::snmp::Bytes;
using varnel::snmp::Value;
using varnel::snmp::VarBind;

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "value_fuzz: %s\n", what);
  std::abort();
}

// Decodes code points one by one; independent of the parser's own validation.
bool IsValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Formats every log entry in both forms and drops it, so that logged values are exercised
// without output.
class FormattingSink final : public varnel::log::Output {
 public:
  void Write(const varnel::log::Entry& entry) override {
    if (text_.Format(entry).empty() || json_.Format(entry).empty()) Fault("empty log line");
  }

 private:
  varnel::log::TextFormatter text_;
  varnel::log::JsonFormatter json_;
};

varnel::service::DeviceProperty Rule(std::string oid) {
  varnel::service::DeviceProperty p;
  p.oid = std::move(oid);
  return p;
}

// One property of every kind, with the expressions of the example device files.
varnel::device::Properties& TheProperties() {
  static varnel::device::Properties props = [] {
    varnel::log::SetThreshold(varnel::log::Level::kTrace);
    varnel::log::SetOutputs({{varnel::log::Level::kTrace, std::make_shared<FormattingSink>()}});
    std::map<std::string, varnel::service::DeviceProperty> rules;
    auto ping = Rule("1.1");
    ping.ping = true;
    rules["ping"] = ping;
    auto count = Rule("1.2");
    count.count_regex = "^1$";
    rules["count"] = count;
    auto transform = Rule("1.3");
    transform.transform_regex = "[0-9]+\\.[0-9.]+";
    transform.default_value = "0.0";
    rules["transform"] = transform;
    auto split = Rule("1.4");
    split.split_regex = "(?P<cpu>[0-9]+)/(?P<board>[0-9]+)";
    split.split_properties = {"cpu", "board"};
    rules["split"] = split;
    auto none = Rule("1.5");
    none.fail_values = {"error", "fault"};
    none.default_value = "unknown";
    rules["none"] = none;
    auto built = varnel::device::NewProperties("fuzz", rules);
    if (!built) Fault("cannot build the properties");
    return std::move(*built);
  }();
  return props;
}

template <typename T>
T Load(std::span<const std::uint8_t> payload) {
  T v{};
  std::memcpy(&v, payload.data(), std::min(sizeof v, payload.size()));
  return v;
}

Value MakeValue(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  switch (kind % 8) {
    case 0:
      return std::monostate{};
    case 1:
      return Load<std::int64_t>(payload);
    case 2:
      return Load<std::uint64_t>(payload);
    case 3:
      return Bytes(payload.begin(), payload.end());
    case 4: {
      // Text comes from the manager's own formatting (dotted addresses and OIDs): ASCII.
      std::string text(payload.begin(), payload.end());
      for (char& c : text) c = static_cast<char>(c & 0x7F);
      return text;
    }
    case 5:
      return !payload.empty() && payload[0] != 0;
    case 6:
      return Load<float>(payload);
    default:
      return Load<double>(payload);
  }
}

void CheckHex(const Bytes& in, const std::string& hex) {
  if (hex.size() != (in.empty() ? 0 : in.size() * 3 - 1)) Fault("hex length");
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (hex[i * 3] != kDigits[in[i] >> 4] || hex[i * 3 + 1] != kDigits[in[i] & 0xF]) {
      Fault("hex digits");
    }
    if (i > 0 && hex[i * 3 - 1] != ':') Fault("hex separator");
  }
}

}  // namespace

int VarnelFuzzOne(const std::uint8_t* data, std::size_t size) {
  auto& props = TheProperties();
  if (size < 3) return 0;
  static constexpr std::string_view kFormats[] = {"", "string", "hex", "HEX"};
  VarBind vb;
  vb.name = ".1.2";
  vb.type = data[0];
  vb.value = MakeValue(data[1], std::span(data + 3, size - 3));
  // An unknown name ("HEX") is refused and the value parsed as text.
  const varnel::snmp::StrParseFormat format = varnel::snmp::ParseStrFormat(kFormats[data[2] % 4])
                                                  .value_or(varnel::snmp::StrParseFormat::kString);

  if (varnel::snmp::TypeName(vb.type).empty()) Fault("no type name");

  auto str = varnel::snmp::ParseString(vb.value, format);
  if (str) {
    if (!IsValidUTF8(*str)) Fault("ParseString gave invalid UTF-8");
    const auto* bytes = std::get_if<Bytes>(&vb.value);
    if (bytes != nullptr && format == varnel::snmp::StrParseFormat::kHex) CheckHex(*bytes, *str);
    if (bytes != nullptr && format != varnel::snmp::StrParseFormat::kHex) {
      const std::string_view in(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      if (IsValidUTF8(in) && *str != in) Fault("valid UTF-8 changed");
    }
  }

  auto typed = varnel::snmp::ParseValue(vb, format);
  if (typed) {
    const std::string text = varnel::device::castToString(*typed);
    if (!IsValidUTF8(text)) Fault("castToString gave invalid UTF-8");
  }

  const varnel::Time t = varnel::Time::FromUnixNanos(1'700'000'000'000'000'000);
  const VarBind walked[] = {vb, vb, vb};
  for (auto& p : props) {
    const auto before = p.state();
    p.UpdateState(walked, t);
    const auto& after = p.state();
    if (after.size() != before.size()) Fault("entry count changed");
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (after[i].property_name != before[i].property_name) Fault("entry name changed");
      if (!IsValidUTF8(after[i].property_value)) Fault("reported value is invalid UTF-8");
    }
  }
  return 0;
}
