#include "varnel/base/json_escape.h"

#include <array>
#include <cstdint>

namespace varnel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII written as it is, looked up by byte (the scan runs over every byte of every
// value, in the count and in the writing).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

constexpr bool IsPlain(uint8_t c) { return kPlain[c]; }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
// Follows the Unicode "maximal subpart" rules so that invalid runs are replaced the way
// common encoders replace them.
size_t ValidSequenceLength(std::string_view s, size_t i, size_t* invalid_len) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    *invalid_len = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  *invalid_len = k;  // the lead byte plus the valid continuation bytes seen
  return 0;
}

template <typename Out>
void AppendJsonStringTo(Out& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of printable ASCII that need no escape are copied in one go.
    size_t plain = i;
    while (plain < n && IsPlain(static_cast<uint8_t>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == n) break;
    }
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t invalid_len = 0;
    const size_t len = ValidSequenceLength(s, i, &invalid_len);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_len;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
      out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { AppendJsonStringTo(out, s); }
void AppendJsonString(ByteCount& out, std::string_view s) { AppendJsonStringTo(out, s); }

}  // namespace varnel
