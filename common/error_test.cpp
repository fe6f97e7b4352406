/*
 * Pins down that an error is its node and not its text, through copying, wrapping and transport in
 * a Result. The tests share one namespace-scope error, so a match can only come from the same
 * node.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace ferrowick {
namespace {

const Error errShared = Error::New("shared: failure");

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
  EXPECT_EQ(e.Text(), "");
}

TEST(Error, ComparesByIdentityNotText) {
  Error copy = errShared;
  EXPECT_TRUE(copy == errShared);
  EXPECT_FALSE(Error::New("shared: failure") == errShared);
}

TEST(Error, WrapPutsInnerTextInPlaceOfPlaceholder) {
  // The inner text itself contains a colon and lands unchanged at the placeholder.
  Error outer = Error::Wrap("gateway: could not get DataRate from DatR: %s", errShared);
  EXPECT_EQ(outer.Text(), "gateway: could not get DataRate from DatR: shared: failure");
  EXPECT_TRUE(outer.Is(errShared));
  // Wrapping makes a new identity, so callers looking for a cause need Is, not ==.
  EXPECT_FALSE(outer == errShared);
  EXPECT_TRUE(outer.Inner() == errShared);
  EXPECT_FALSE(Error::New("other").Is(errShared));
  EXPECT_EQ(Error::WithDetail("read: %s!", "eof").Text(), "read: eof!");
}

TEST(Result, CarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = []() -> Result<int> { return Unexpected(errShared); }();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error() == errShared);
}

}  // namespace
}  // namespace ferrowick
