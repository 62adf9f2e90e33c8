// File: varnel/base/page_buffer.h
//
// A growable byte buffer on memory pages of its own, for large contents that live for a
// moment and come back regularly, such as the status message while it is sent. Release()
// gives the pages back to the system and keeps the address range, so the service does not
// hold a whole message resident between sends, and the next contents are written into the
// same range. The range is aligned to huge pages; once contents of half a huge page or more
// have been released, it is marked for them, so where the system offers transparent huge
// pages, taking the pages again costs one fault per 2 MiB rather than one per 4 KiB page.
// Smaller contents keep ordinary pages.
//
//   PageBuffer buffer;
//   buffer.Append(R"({"Device":)");
//   Send(buffer.view());
//   buffer.Release();   // empty, pages given back
//
// Growing past the capacity maps a larger range and copies the contents: views taken before
// an Append are invalid after it. Like std::string, a failed mapping throws std::bad_alloc.
//
// Thread contract: a plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  void Append(std::string_view bytes);

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The bytes mapped: a multiple of the huge page size, 0 before the first Append.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Empty; the pages written stay resident for the next contents.
  void Clear() { size_ = 0; }
  // Empty, and every page goes back to the system: the buffer holds no resident memory
  // until it is written again (the pages then come back filled with zeros).
  void Release();

 private:
  void Grow(std::size_t needed);
  void Unmap();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace varnel
