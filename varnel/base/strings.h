// File: varnel/base/strings.h
//
// Small text helpers. ASCII case mapping: only A-Z and a-z change, every other byte (UTF-8
// included) stays as it is. Thread contract: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace varnel
