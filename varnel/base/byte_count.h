// File: varnel/base/byte_count.h
//
// A sink for the text encoders that counts the bytes it is given and keeps none. An encoder
// written over its output type (std::string or ByteCount) counts the exact length of what it
// would write by running the same code with a ByteCount: no copy, no allocation.
//
//   ByteCount count;
//   AppendJsonString(count, value);   // count.size() == the bytes AppendJsonString(string&) adds
//
// It offers the parts of std::string's interface that the encoders use.
//
// Thread contract: a plain value.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel {

class ByteCount {
 public:
  constexpr void push_back(char) { ++size_; }
  constexpr void append(const char*, size_t n) { size_ += n; }
  constexpr ByteCount& operator+=(std::string_view s) {
    size_ += s.size();
    return *this;
  }
  [[nodiscard]] constexpr size_t size() const { return size_; }
  constexpr void clear() { size_ = 0; }

 private:
  size_t size_ = 0;
};

}  // namespace varnel
