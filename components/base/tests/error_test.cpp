/*
 * Tests that pv::with_context stacks messages with the outermost first, keeps the innermost as
 * root cause, and passes successes through unchanged.
 */
#include "pv/base/error.h"

#include <gtest/gtest.h>

namespace {

pv::Result<int> parse_positive(int v) {
  if (v <= 0) return pv::fail("not positive");
  return v;
}

TEST(Error, ChainDisplaysOutermostFirstAndKeepsRootCause) {
  // The inner context is applied first, so "read request" sits next to the root cause and the
  // outer context leads the string.
  auto r = pv::with_context(pv::with_context(parse_positive(-1), "read request"), "open_bi for audio stream");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "open_bi for audio stream: read request: not positive");
  EXPECT_EQ(r.error().root_cause(), "not positive");
  EXPECT_EQ(r.error().message(), "open_bi for audio stream");
}

TEST(Error, ContextLeavesSuccessUntouched) {
  auto r = pv::with_context(parse_positive(3), "unused");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

}  // namespace
