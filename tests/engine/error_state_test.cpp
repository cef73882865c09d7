/*
 * Checks that a newer error replaces the message of its own kind, and that clearing resets the
 * kinds but not the last text.
 */
#include "engine/error_state.h"

#include <gtest/gtest.h>

#include "engine/assertion_error.h"

namespace tw {
namespace {

TEST(ErrorStateMgr, KeepsTheLatestMessagePerKind) {
  TErrorStateMgr es;
  EXPECT_TRUE(es.NoError());
  es.NewError(esConnectionFailed, "first");
  es.NewError(esLocalListingFailed, "listing");
  es.NewError(esConnectionFailed, "second");
  EXPECT_FALSE(es.NoError());
  EXPECT_TRUE(es.ErrorIn(esConnectionFailed));
  EXPECT_FALSE(es.ErrorIn(esCRCNotSupported));
  EXPECT_EQ(es.ErrorMsg(esConnectionFailed), "second");
  EXPECT_EQ(es.ToString(), "second");
  // Asking for a kind that has no error throws, so callers need ErrorIn first.
  EXPECT_THROW(es.ErrorMsg(esCRCNotSupported), EAssertionFailed);

  es.Clear();
  EXPECT_TRUE(es.NoError());
  EXPECT_FALSE(es.ErrorIn(esConnectionFailed));
  EXPECT_EQ(es.ToString(), "second");
}

}  // namespace
}  // namespace tw
