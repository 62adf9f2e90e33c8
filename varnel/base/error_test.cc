/*
 * Checks that sentinel kinds survive wrapping, joining and being carried in a Result, and that
 * texts come out in order. Matching is by the sentinel's address, so equal text alone does not
 * count.
 */
#include "varnel/base/error.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

inline constexpr Sentinel kNotFound{"environment variable not found"};
inline constexpr Sentinel kInvalid{"environment variable is invalid"};

TEST(ErrorTest, WrapKeepsIdentityThroughAnyDepth) {
  Error e = Errorf("rolling stock type: {}", Error(kNotFound));
  // The new error copies e's text and kinds before the assignment replaces e, so the last level,
  // 4, ends up outermost.
  for (int i = 0; i < 5; ++i) e = Errorf("level {}: {}", i, e);
  EXPECT_EQ(e.Text(),
            "level 4: level 3: level 2: level 1: level 0: rolling stock type: environment variable "
            "not found");
  EXPECT_TRUE(e.Is(kNotFound));
  EXPECT_FALSE(e.Is(kInvalid));
  // A sentinel passed directly (the "%w: %s" form) is testable too.
  const Error direct = Errorf("{}: {}", kInvalid, "1");
  EXPECT_EQ(direct.Text(), "environment variable is invalid: 1");
  EXPECT_TRUE(direct.Is(kInvalid));
  // A plain text error with the same text is not the sentinel.
  EXPECT_FALSE(Error(std::string(kNotFound.text)).Is(kNotFound));
}

TEST(ErrorTest, JoinListsTextsInOrderAndKeepsEveryKind) {
  const Error joined =
      Join({Errorf("a: {}", Error(kNotFound)), Error("b"), Errorf("c: {}", Error(kInvalid))});
  // The plain "b" adds its line of text but no kind.
  EXPECT_EQ(joined.Text(),
            "a: environment variable not found\nb\nc: environment variable is invalid");
  EXPECT_TRUE(joined.Is(kNotFound));
  EXPECT_TRUE(joined.Is(kInvalid));
  EXPECT_TRUE(Errorf("wrapped: {}", joined).Is(kInvalid));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // Fail takes the sentinel by reference, so its own address is recorded and Is can match it.
    if (!ok) return Fail(kInvalid);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(kInvalid));
}

}  // namespace
}  // namespace varnel
