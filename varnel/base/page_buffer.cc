#include "varnel/base/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace varnel {
namespace {

// The size of a transparent huge page on the systems the service runs on; the mapping is
// aligned to it and sized in multiples of it.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n) { return (n + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

// A fresh mapping of `bytes` (a multiple of kHugePageBytes) aligned to kHugePageBytes: a
// larger range is mapped and the parts before and after the aligned one are unmapped.
char* MapAligned(std::size_t bytes) {
  const std::size_t span = bytes + kHugePageBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  // Only advice: without transparent huge pages the range works with ordinary pages. A range
  // of one huge page holds a small message (a few devices): a whole huge page for it would
  // make every send touch 2 MiB, so it keeps ordinary pages even where the system uses huge
  // pages everywhere.
  ::madvise(reinterpret_cast<void*>(aligned), bytes,
            bytes > kHugePageBytes ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

PageBuffer::~PageBuffer() { Unmap(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void PageBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) Grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void PageBuffer::Release() {
  size_ = 0;
  if (data_ != nullptr) ::madvise(data_, capacity_, MADV_DONTNEED);
}

void PageBuffer::Grow(std::size_t needed) {
  const std::size_t bytes = RoundUp(std::max(needed, capacity_ * 2));
  char* grown = MapAligned(bytes);
  if (size_ > 0) std::memcpy(grown, data_, size_);
  Unmap();
  data_ = grown;
  capacity_ = bytes;
}

void PageBuffer::Unmap() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace varnel
