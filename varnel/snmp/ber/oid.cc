#include "varnel/snmp/ber/oid.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::snmp::ber {
namespace {

constexpr uint64_t kMaxSubid = 0xffffffff;
constexpr uint8_t kMore = 0x80;  // a sub-identifier byte that another follows
constexpr uint8_t kSeven = 0x7f;
// The arcs below which the first encoded sub-identifier splits into 0.X and 1.(X-40).
constexpr uint32_t kArcSpan = 40;
constexpr uint32_t kMaxFirstArc = 2;

// Reads the sub-identifier at `i`; false when it is padded, unterminated or above 2^32-1.
bool NextSubid(std::span<const uint8_t> c, size_t& i, uint32_t& out) {
  if (c[i] == kMore) return false;  // 0x80 first: a padded encoding
  uint64_t v = 0;
  while (true) {
    if (i == c.size()) return false;
    const uint8_t b = c[i++];
    v = (v << 7) | (b & kSeven);
    if (v > kMaxSubid) return false;
    if ((b & kMore) == 0) break;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// A sub-identifier's text takes at most 11 characters: a dot and 10 digits.
constexpr size_t kMaxSubidText = 11;

// The text of one sub-identifier, after a dot, written at `at`; returns the end.
char* PutSubidText(uint32_t v, char* at) {
  *at++ = '.';
  return std::to_chars(at, at + kMaxSubidText - 1, v).ptr;
}

// The text of one sub-identifier, after a dot.
void AppendSubid(uint32_t v, std::string& out) {
  std::array<char, kMaxSubidText> digits;
  out.append(digits.data(), PutSubidText(v, digits.data()));
}

void PutSubid(uint32_t v, std::vector<uint8_t>& out) {
  size_t groups = 1;
  while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
  for (size_t g = groups; g-- > 0;) {
    out.push_back(static_cast<uint8_t>(((v >> (7 * g)) & kSeven) | (g > 0 ? kMore : 0)));
  }
}

}  // namespace

bool AppendOidText(std::span<const uint8_t> contents, std::string& out) {
  // Written whole on the stack, then copied once: appending each sub-identifier to the string
  // costs a call and a check apiece.
  std::array<char, kMaxSubids * kMaxSubidText> text;
  char* at = text.data();
  if (contents.empty()) return false;
  size_t i = 0;
  uint32_t first = 0;
  if (!NextSubid(contents, i, first)) return false;
  const uint32_t arc = first < kArcSpan ? 0 : first < 2 * kArcSpan ? 1 : kMaxFirstArc;
  at = PutSubidText(arc, at);
  at = PutSubidText(first - arc * kArcSpan, at);
  size_t count = 2;
  while (i < contents.size()) {
    uint32_t v = 0;
    if (++count > kMaxSubids || !NextSubid(contents, i, v)) return false;
    at = PutSubidText(v, at);
  }
  out.assign(text.data(), at);
  return true;
}

std::optional<Oid> Oid::FromBer(std::span<const uint8_t> contents) {
  Oid oid;
  if (!AppendOidText(contents, oid.text_)) return std::nullopt;
  oid.ber_.assign(contents.begin(), contents.end());
  size_t i = 0;
  uint32_t first = 0;
  NextSubid(contents, i, first);
  const uint32_t arc = first < kArcSpan ? 0 : first < 2 * kArcSpan ? 1 : kMaxFirstArc;
  oid.subids_ = {arc, first - arc * kArcSpan};
  while (i < contents.size()) {
    uint32_t v = 0;
    NextSubid(contents, i, v);
    oid.subids_.push_back(v);
  }
  return oid;
}

Result<Oid> Oid::Parse(std::string_view text) {
  const std::string_view original = text;
  const auto bad = [original](std::string_view why) {
    return Fail(Errorf("{}: \"{}\": {}", kErrBadOid, original, why));
  };
  if (text.starts_with('.')) text.remove_prefix(1);
  Oid oid;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return bad("not dotted decimal");
    }
    if (v > kMaxSubid) return bad("sub-identifier above 4294967295");
    if (oid.subids_.size() == kMaxSubids) return bad("more than 128 sub-identifiers");
    oid.subids_.push_back(static_cast<uint32_t>(v));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (oid.subids_.size() < 2) return bad("fewer than 2 sub-identifiers");
  const uint32_t arc = oid.subids_[0];
  const uint32_t second = oid.subids_[1];
  if (arc > kMaxFirstArc || (arc < kMaxFirstArc && second >= kArcSpan)) {
    return bad("first sub-identifiers out of range");
  }
  const uint64_t combined = uint64_t{arc} * kArcSpan + second;
  if (combined > kMaxSubid) return bad("second sub-identifier too large");
  PutSubid(static_cast<uint32_t>(combined), oid.ber_);
  for (size_t k = 2; k < oid.subids_.size(); ++k) PutSubid(oid.subids_[k], oid.ber_);
  for (uint32_t v : oid.subids_) AppendSubid(v, oid.text_);
  return oid;
}

}  // namespace varnel::snmp::ber
