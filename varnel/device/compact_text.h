// File: varnel/device/compact_text.h
//
// A text in 24 bytes for values that are rewritten at every poll: up to kInPlace bytes are
// kept in the object itself, a longer text on the heap, whose room is kept when a later text
// is shorter. So a value that keeps its length, or shrinks, costs no allocation; a value that
// grows past its room costs one. The last byte carries the length of a text in place, whether
// the text is on the heap, and one flag bit the owner may use (WorkingEntry keeps its
// availability there).
//
//   CompactText t;
//   t.assign("12345");            // in place
//   std::string_view v = t.view();
//   t.set_flag(true);             // the text is unchanged
//
// The text is not terminated by a zero byte. A text is at most kMaxSize bytes (a value
// received in one datagram is far shorter).
//
// Thread contract: none of its own; an object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel::device {

class CompactText {
 public:
  // The longest text kept in the object itself.
  static constexpr std::size_t kInPlace = 23;
  // The longest text it holds.
  static constexpr std::size_t kMaxSize = UINT32_MAX;

  CompactText() = default;
  CompactText(const CompactText&) = delete;
  CompactText& operator=(const CompactText&) = delete;
  // Takes `other`'s text and flag; `other` is left empty, in place, with its flag clear.
  CompactText(CompactText&& other) noexcept { take(other); }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~CompactText() { release(); }

  [[nodiscard]] std::string_view view() const {
    if (on_heap()) return {heap().data, heap().size};
    return {bytes_, in_place_size()};
  }
  [[nodiscard]] const char* data() const { return on_heap() ? heap().data : bytes_; }
  [[nodiscard]] std::size_t size() const { return on_heap() ? heap().size : in_place_size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The longest text it holds without allocating.
  [[nodiscard]] std::size_t capacity() const { return on_heap() ? heap().capacity : kInPlace; }
  // The bytes it holds on the heap (0 for a text in place).
  [[nodiscard]] std::size_t heap_bytes() const { return on_heap() ? heap().capacity : 0; }

  // Replaces the text by `s` (at most kMaxSize bytes), which may point into this text. The
  // flag is kept.
  void assign(std::string_view s) {
    const std::size_t n = s.size();
    if (on_heap()) {
      if (n <= heap().capacity) {
        Heap h = heap();
        copy(h.data, s);
        h.size = static_cast<uint32_t>(n);
        set_heap(h);
        return;
      }
    } else if (n <= kInPlace) {
      copy(bytes_, s);
      tag_ = static_cast<uint8_t>((tag_ & kFlag) | n);
      return;
    }
    grow(s);
  }
  void assign(const char* data, std::size_t size) { assign(std::string_view(data, size)); }
  // Empties the text; the room on the heap, if any, and the flag are kept.
  void clear() { assign(std::string_view()); }

  [[nodiscard]] bool flag() const { return (tag_ & kFlag) != 0; }
  void set_flag(bool on) { tag_ = static_cast<uint8_t>(on ? tag_ | kFlag : tag_ & ~kFlag); }

  friend bool operator==(const CompactText& a, std::string_view b) { return a.view() == b; }

 private:
  // A text on the heap, stored in bytes_.
  struct Heap {
    char* data;
    uint32_t size;
    uint32_t capacity;
  };
  static_assert(sizeof(Heap) <= kInPlace);

  static constexpr uint8_t kSizeMask = 0x1F;  // the length of a text in place
  static constexpr uint8_t kOnHeap = 0x20;
  static constexpr uint8_t kFlag = 0x80;
  static_assert(kInPlace <= kSizeMask);

  [[nodiscard]] bool on_heap() const { return (tag_ & kOnHeap) != 0; }
  [[nodiscard]] std::size_t in_place_size() const {
    return static_cast<std::size_t>(tag_ & kSizeMask);
  }
  [[nodiscard]] Heap heap() const {
    Heap h;
    std::memcpy(&h, bytes_, sizeof h);
    return h;
  }
  void set_heap(const Heap& h) { std::memcpy(bytes_, &h, sizeof h); }

  // Moves `s` to a new room on the heap; the old room, if any, is freed after the copy, as
  // `s` may point into it.
  void grow(std::string_view s) {
    // Rounded up to malloc's granularity, so a value that grows by a byte or two at a time
    // does not allocate at every poll.
    constexpr std::size_t kGrain = 16;
    const std::size_t room = (s.size() + kGrain - 1) / kGrain * kGrain;
    const Heap h{new char[room], static_cast<uint32_t>(s.size()), static_cast<uint32_t>(room)};
    copy(h.data, s);
    release();
    set_heap(h);
    tag_ = static_cast<uint8_t>((tag_ & kFlag) | kOnHeap);
  }
  // Copies `s` to `to`; the two may overlap, and an empty `s` may have no data.
  static void copy(char* to, std::string_view s) {
    if (!s.empty()) std::memmove(to, s.data(), s.size());
  }
  void release() {
    if (on_heap()) delete[] heap().data;
  }
  void take(CompactText& other) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    tag_ = other.tag_;
    other.tag_ = 0;
  }

  alignas(8) char bytes_[kInPlace] = {};
  uint8_t tag_ = 0;  // kSizeMask | kOnHeap | kFlag
};
static_assert(sizeof(CompactText) == 24);

}  // namespace varnel::device
