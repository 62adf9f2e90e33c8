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
  // Ordinary pages until contents show that huge ones pay off (see Release), also where the
  // system would use huge pages everywhere.
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_NOHUGEPAGE);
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
  if (data_ != nullptr) {
    // Contents that filled half a huge page or more are likely to come back as large: their
    // pages are taken again one huge page at a time. Smaller ones (a few devices' message)
    // keep ordinary pages, so that they never take 2 MiB. Only advice: without transparent
    // huge pages the range works with ordinary pages.
    ::madvise(data_, capacity_, size_ >= kHugePageBytes / 2 ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    ::madvise(data_, capacity_, MADV_DONTNEED);
  }
  size_ = 0;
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
