// Escaping outside text for log lines and cutting long values.
#include "platform/text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace varnholt::text {
namespace {

TEST(EscapeControls, ControlCharactersOnlyAndEverythingElseByteForByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain 文字 \\ \" ' %q", "plain 文字 \\ \" ' %q"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"lone \x9b"
       "31m",
       "lone \\x9b31m"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9 end", "ls \\u2028 ps \\u2029 end"},
      {"hyphenation point \xe2\x80\xa7 ok", "hyphenation point \xe2\x80\xa7 ok"},
      {"nbsp \xc2\xa0 ok", "nbsp \xc2\xa0 ok"},    // U+00A0 is not a control
      {"bad \xff\xfe utf8", "bad \xff\xfe utf8"},  // invalid bytes above 0x9f stay
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
    EXPECT_EQ(HasControls(c.in), c.in != c.want) << c.in;
  }
}

TEST(Clip, ShortValuesStayLongOnesKeepAPrefixAndTheirLength) {
  EXPECT_EQ(Clip("short"), "short");
  const std::string exact(kLogClipBytes, 'x');
  EXPECT_EQ(Clip(exact), exact);
  const std::string big(5 * 1024 * 1024, 'y');
  EXPECT_EQ(Clip(big), std::string(512, 'y') + "...(5242880 bytes)");
  // Never inside a character: "é" is two bytes.
  EXPECT_EQ(Clip("aéé", 2), "a...(5 bytes)");
  // The text has 5 bytes. A limit of 2 falls inside the first é and backs up to 1 byte; a limit of
  // 3 fits it exactly.
  EXPECT_EQ(Clip("aéé", 3), "aé...(5 bytes)");

  // Both forms are cut separately, with their own lengths: the second has 5 + 600 + 1 = 606 bytes,
  // and its 512 kept bytes are "{Msg:" and 507 q. The result must still not count as text.
  Value record = Value::Other(std::string(600, 'p'), "{Msg:" + std::string(600, 'q') + "}");
  Value clipped = ClipValue(record);
  EXPECT_EQ(clipped.Plain(), std::string(512, 'p') + "...(600 bytes)");
  EXPECT_EQ(clipped.Plus(), "{Msg:" + std::string(507, 'q') + "...(606 bytes)");
  EXPECT_FALSE(clipped.is_text());
}

}  // namespace
}  // namespace varnholt::text
