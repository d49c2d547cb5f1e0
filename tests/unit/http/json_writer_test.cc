// The answer JSON: escaping rules and comma placement.
#include "platform/http/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varnholt::http {
namespace {

// AppendJsonString adds the quotes itself and appends to what `out` already holds, so each case
// starts with a new string.
TEST(JsonWriter, StringEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)"
                                                   "\x7f\""},
      {"中文 é 😀", "\"中文 é 😀\""},                           // non-ASCII stays raw
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},            // JavaScript line ends
      {"\xff", R"("\ufffd")"},                                // not UTF-8
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},                  // truncated sequence, per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want) << "input " << in;
  }
}

TEST(JsonWriter, CompactNestingAndCommas) {
  JsonWriter w;
  // The caller never asks for a comma. A closed object or array counts as one element, hence
  // `null,{},[]`, and Raw text counts as a value, so a comma precedes the next key. The Uint
  // argument is 2^64 - 1, which does not fit a signed 64-bit integer.
  w.BeginObject()
      .Key("status")
      .Int(-3)
      .Key("list")
      .BeginArray()
      .Uint(18446744073709551615u)
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw(R"({"a":1})")
      .Key("<k>")
      .String("v")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"status":-3,"list":[18446744073709551615,true,null,{},[]],"raw":{"a":1},)"
                     R"("\u003ck\u003e":"v"})");
}

TEST(JsonWriter, BareValue) {
  JsonWriter w;
  w.String("kk");
  EXPECT_EQ(w.Take(), "\"kk\"");
}

}  // namespace
}  // namespace varnholt::http
