#include "varnel/base/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel {
namespace {

// How many pages of the buffer's range are resident.
size_t ResidentPages(const PageBuffer& buffer) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags(buffer.capacity() / page);
  // The range starts at the buffer's first byte, which is page aligned.
  void* start = const_cast<char*>(buffer.view().data());
  if (::mincore(start, buffer.capacity(), flags.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (const unsigned char f : flags) n += f & 1;
  return n;
}

// Contents written across several growths, released, and written again, read back exactly;
// a released buffer holds no resident page until it is written again.
TEST(PageBufferTest, GrowsReleasesAndIsWrittenAgain) {
  PageBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  buffer.Append("");  // nothing to add: no mapping needed
  EXPECT_EQ(buffer.capacity(), 0u);

  std::string want;
  for (int round = 0; round < 2; ++round) {
    want.clear();
    // About 5 MiB in pieces of varying length: at least two growths on the first round.
    for (size_t i = 0; want.size() < (size_t{5} << 20); ++i) {
      const std::string piece =
          std::to_string(round) + ":" + std::string(i % 97, static_cast<char>('a' + i % 26));
      buffer.Append(piece);
      want += piece;
    }
    buffer.Append("!");
    want.push_back('!');
    ASSERT_EQ(buffer.size(), want.size());
    ASSERT_EQ(buffer.view(), want) << "round " << round;
    EXPECT_EQ(buffer.capacity() % (size_t{2} << 20), 0u);
    EXPECT_GE(buffer.capacity(), want.size());
    EXPECT_GT(ResidentPages(buffer), 0u);

    const size_t capacity = buffer.capacity();
    buffer.Release();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), capacity);  // the range is kept for the next contents
    EXPECT_EQ(ResidentPages(buffer), 0u);
  }

  // Clear keeps the pages.
  buffer.Append("abc");
  buffer.Clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_GT(ResidentPages(buffer), 0u);
}

TEST(PageBufferTest, MovesItsRange) {
  PageBuffer a;
  a.Append("status");
  const char* data = a.view().data();
  PageBuffer b(std::move(a));
  EXPECT_EQ(b.view(), "status");
  EXPECT_EQ(b.view().data(), data);
  EXPECT_EQ(a.capacity(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  PageBuffer c;
  c.Append("other");
  c = std::move(b);
  EXPECT_EQ(c.view(), "status");
  a.Append("again");  // a moved-from buffer is usable
  EXPECT_EQ(a.view(), "again");
}

}  // namespace
}  // namespace varnel
