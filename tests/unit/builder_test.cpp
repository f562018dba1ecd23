// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <type_traits>

#include "trelm/assertion.hpp"
#include "trelm/query.hpp"

namespace trelm {
namespace {

// Checks that the assertion and query builders start from known defaults, keep their state between
// calls, and hand out results that later setters cannot alter. The compile-time checks come first:
// the three text-like types must not convert into one another, so mixing them up in a call is a
// build error.
static_assert(!std::is_convertible_v<SourceClass, LifecycleStage>);
static_assert(!std::is_convertible_v<LifecycleStage, SourceClass>);
static_assert(!std::is_convertible_v<Lens, SourceClass>);

TEST(AssertionBuilder, DefaultsOfNewAssertion) {
  Assertion a = NewAssertion("", "").Build();
  EXPECT_EQ(a.Subject, "");
  EXPECT_EQ(a.Predicate, "");
  EXPECT_EQ(a.Confidence, 1.0);
  EXPECT_EQ(a.Object.Type, "");
  EXPECT_TRUE(a.Object.Value.IsNull());
  EXPECT_TRUE(a.Signatures.empty());
  EXPECT_TRUE(a.SourceHash.empty());
  EXPECT_TRUE(a.Vector.empty());
  EXPECT_FALSE(a.ParentHash || a.SourceClass || a.VisualHash || a.Epoch || a.Lifecycle);
}

TEST(AssertionBuilder, SettersStoreCopiesAndBuildIsASnapshot) {
  auto b = NewAssertion("Tesla_Inc", "has_revenue");
  // The second WithNumber replaces the first, so the object ends up as 96.7 and not 1.
  b.WithNumber(1).WithNumber(96.7).WithConfidence(1.5).WithSourceHash("ABCDEF");
  LifecycleStage stage = "Approved";
  b.WithLifecycle(stage);
  stage = "Changed";  // the builder holds its own copy
  Assertion first = b.Build();
  // An empty source class still counts as set: second holds an engaged optional with empty text,
  // while first, built before this call, has none.
  b.WithLifecycle("Retired").WithSourceClass("");
  Assertion second = b.Build();

  EXPECT_EQ(first.Object.Type, "Number");
  EXPECT_EQ(*first.Object.Value.Double(), 96.7);
  EXPECT_EQ(first.Confidence, 1.5);  // never validated here
  EXPECT_EQ(first.SourceHash, "ABCDEF");
  EXPECT_EQ(first.Lifecycle->String(), "Approved");
  EXPECT_FALSE(first.SourceClass.has_value());
  EXPECT_EQ(second.Lifecycle->String(), "Retired");
  ASSERT_TRUE(second.SourceClass.has_value());
  EXPECT_EQ(second.SourceClass->String(), "");
}

TEST(QueryBuilder, DefaultsAndSnapshots) {
  auto q = NewQuery();
  QueryParams defaults = q->Build();
  EXPECT_EQ(defaults.Limit, 100);
  EXPECT_FALSE(defaults.Subject || defaults.Predicate || defaults.Lifecycle || defaults.Epoch ||
               defaults.Lens);
  QueryParams first = q->WithSubject("a").WithLens("Consensus").Build();
  // The builder keeps what earlier calls set, so this result still has the Consensus lens and only
  // the subject changes from "a" to "b".
  QueryParams second = q->WithSubject("b").Build();
  EXPECT_EQ(*first.Subject, "a");
  EXPECT_EQ(*second.Subject, "b");
  EXPECT_EQ(second.Lens->String(), "Consensus");
}

}  // namespace
}  // namespace trelm
