// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detail/client/query_string.hpp"
#include "trelm/query.hpp"

namespace trelm {
namespace {

QueryParams withSubject(std::string s) {
  QueryParams p;
  p.Subject = std::move(s);
  return p;
}

TEST(QueryPath, Table) {
  struct Case {
    const char* name;
    QueryParams params;
    std::string path;
  };
  QueryParams all;
  all.Subject = "s";
  all.Predicate = "p";
  all.Lifecycle = LifecycleStage("Approved");
  all.Epoch = "e";
  all.Lens = Lens("Consensus");
  all.Limit = 5;
  QueryParams emptyValues;
  emptyValues.Subject = "";
  emptyValues.Lens = Lens("");
  QueryParams negative;
  negative.Limit = -3;
  negative.Predicate = "x";
  QueryParams maxLimit;
  maxLimit.Limit = INT64_MAX;

  const Case cases[] = {
      {"nothing", QueryParams{}, "/v1/query"},
      {"negative limit", negative, "/v1/query?predicate=x"},
      {"new query", NewQuery()->Build(), "/v1/query?limit=100"},
      {"example",
       NewQuery()
           ->WithSubject("Tesla_Inc")
           .WithPredicate("has_revenue")
           .WithLens("Consensus")
           .Build(),
       "/v1/query?lens=Consensus&limit=100&predicate=has_revenue&subject=Tesla_Inc"},
      {"setter order does not matter",
       NewQuery()->WithLens("L").WithSubject("S").WithLimit(7).Build(),
       "/v1/query?lens=L&limit=7&subject=S"},
      {"all six", all,
       "/v1/query?epoch=e&lens=Consensus&lifecycle=Approved&limit=5&predicate=p&subject=s"},
      {"present but empty", emptyValues, "/v1/query?lens=&subject="},
      {"largest limit", maxLimit, "/v1/query?limit=9223372036854775807"},
      {"reserved bytes", withSubject("a b/c+d&e=f?g#h%i"),
       "/v1/query?subject=a+b%2Fc%2Bd%26e%3Df%3Fg%23h%25i"},
      {"unreserved marks", withSubject("A-z_0.9~"), "/v1/query?subject=A-z_0.9~"},
      {"utf-8 bytes", withSubject("Z\xc3\xbcrich \xe2\x82\xac"),
       "/v1/query?subject=Z%C3%BCrich+%E2%82%AC"},
      {"control and high bytes", withSubject(std::string("\0\n\x7f\xff", 4)),
       "/v1/query?subject=%00%0A%7F%FF"},
      {"other punctuation", withSubject("!*'();:@$,[]\"<>\\^`{|}"),
       "/v1/query?subject=%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::queryPath(c.params), c.path);
  }
}

TEST(QueryPath, BuilderCopiesAreIndependent) {
  auto b = NewQuery();
  b->WithSubject("first");
  QueryParams before = b->Build();
  b->WithSubject("second");
  EXPECT_EQ(detail::queryPath(before), "/v1/query?limit=100&subject=first");
  EXPECT_EQ(detail::queryPath(b->Build()), "/v1/query?limit=100&subject=second");
}

TEST(QueryString, SortsKeysByBytesAndKeepsTheOrderOfEqualKeys) {
  const detail::QueryPair pairs[] = {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"b", "0"}, {"", "e"}};
  std::string out;
  detail::appendQueryString(out, pairs);
  EXPECT_EQ(out, "=e&B=2&a=3&b=1&b=0");
}

}  // namespace
}  // namespace trelm
