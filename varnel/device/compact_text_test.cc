#include "varnel/device/compact_text.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::device {
namespace {

// A run of texts written over one object, each with what must hold after it: its length
// decides in place or on the heap; once on the heap the room is kept for shorter texts and
// replaced only by a longer one; the flag survives every write.
TEST(CompactText, SequenceOfWrites) {
  const std::string in_place(CompactText::kInPlace, 'a');
  const std::string just_over(CompactText::kInPlace + 1, 'b');
  const std::string longer(100, 'c');
  struct Step {
    std::string text;
    bool on_heap;
    bool same_room;  // the heap room of the previous step is reused
  };
  const std::vector<Step> steps{
      {"", false, false},       {"192.168.1.1", false, false},
      {in_place, false, false}, {just_over, true, false},
      {"7", true, true},                                             // shorter: stays in its room
      {"", true, true},         {std::string(32, 'd'), true, true},  // within the rounded-up room
      {longer, true, false},    {just_over, true, true},
  };
  CompactText t;
  t.set_flag(true);
  const char* room = nullptr;
  for (const Step& s : steps) {
    t.assign(s.text);
    EXPECT_EQ(t.view(), s.text) << s.text.size();
    EXPECT_EQ(t.size(), s.text.size());
    EXPECT_EQ(t.empty(), s.text.empty());
    EXPECT_TRUE(t.flag()) << s.text.size();
    EXPECT_EQ(t.heap_bytes() > 0, s.on_heap) << s.text.size();
    EXPECT_GE(t.capacity(), s.text.size());
    if (s.same_room) {
      EXPECT_EQ(t.data(), room) << s.text.size();
    } else if (s.on_heap) {
      EXPECT_NE(t.data(), room) << s.text.size();
    }
    room = t.data();
  }
  t.set_flag(false);
  EXPECT_FALSE(t.flag());
  EXPECT_EQ(t.view(), just_over);
}

// A text written from a part of itself, in place and on the heap.
TEST(CompactText, AssignFromItself) {
  for (const std::string& text : {std::string("0123456789"), std::string(60, 'x') + "tail"}) {
    CompactText t;
    t.assign(text);
    t.assign(t.view().substr(2));
    EXPECT_EQ(t.view(), text.substr(2));
    t.assign(t.view());
    EXPECT_EQ(t.view(), text.substr(2));
  }
}

TEST(CompactText, MoveTakesTextFlagAndRoom) {
  for (const std::string& text : {std::string("short"), std::string(40, 'z')}) {
    CompactText a;
    a.assign(text);
    a.set_flag(true);
    const char* room = a.data();
    CompactText b(std::move(a));
    EXPECT_EQ(b.view(), text);
    EXPECT_TRUE(b.flag());
    if (text.size() > CompactText::kInPlace) {
      EXPECT_EQ(b.data(), room);
    }
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_FALSE(a.flag());
    CompactText c;
    c.assign(std::string(50, 'q'));  // its own room is freed by the move assignment
    c = std::move(b);
    EXPECT_EQ(c.view(), text);
    EXPECT_TRUE(c.flag());
  }
}

}  // namespace
}  // namespace varnel::device
