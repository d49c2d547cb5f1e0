/*
 * Checks how typed values become log text: templates filled by verb, values joined without a
 * template, quoting, and the plain forms of records, maps, lists and floats.
 */
#include "platform/text/value.h"

#include <gtest/gtest.h>

namespace varnholt::text {
namespace {

// Records print bare values with %v and add names with %+v; an empty text leaves two blanks, as in
// "{x  3}". A value missing after others is marked in the output, but with no values at all the
// template comes back untouched.
TEST(Format, VerbsAndWidths) {
  struct Case {
    std::string tmpl;
    std::vector<Value> values;
    std::string want;
  };
  std::vector<Case> cases = {
      {"配置： %+v", {Record({{"port", 0}, {"brand", int64_t{1}}})}, "配置： {port:0 brand:1}"},
      {"%v|%v",
       {Record({{"a", "x"}, {"b", ""}, {"c", 3}}), Record({{"a", 1}}, true)},
       "{x  3}|&{1}"},
      {"Config File %q Not Found in %q",
       {"config", "[/tmp/x]"},
       "Config File \"config\" Not Found in \"[/tmp/x]\""},
      {"%-8s|", {"ab"}, "ab      |"},
      {"%d%%", {42}, "42%"},
      {"%v %v", {1}, "1 %!v(MISSING)"},
      {"no args %v", {}, "no args %v"},
      {"%v %v %v", {true, nullptr, 1.5}, "true <nil> 1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.tmpl, c.values), c.want) << c.tmpl;
}

TEST(Join, BlankOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Join({"err", Value::Error("boom")}), "errboom");
  EXPECT_EQ(Join({1, 2, "x", 3}), "1 2x3");
  EXPECT_EQ(Join({Value::Error("a"), Value::Error("b")}), "a b");
  EXPECT_EQ(JoinSpaced({"dd", "", "x"}), "dd  x");
}

TEST(Quote, EscapesLikeQuotedText) {
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(Quote("\x01\x7f"), R"("\x01\x7f")");
  // A byte that is not valid UTF-8 is escaped, while a valid character beside it stays readable.
  EXPECT_EQ(Quote("\xff中"), "\"\\xff中\"");
}

TEST(Map, SortedByKey) {
  auto m = Map({{"username", "u"}, {"addr", "h:1"}, {"db", "d"}});
  EXPECT_EQ(m.Plain(), "map[addr:h:1 db:d username:u]");
  // Numeric keys sort by value: as text, "10" would come before "3".
  EXPECT_EQ(Map({{3, "c"}, {10, "a"}}).Plain(), "map[3:c 10:a]");
  EXPECT_EQ(List({1, "a"}).Plain(), "[1 a]");
}

TEST(FormatFloat, ShortestDefaultForm) {
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  EXPECT_EQ(FormatFloat(100000), "100000");
  EXPECT_EQ(FormatFloat(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
}

}  // namespace
}  // namespace varnholt::text
