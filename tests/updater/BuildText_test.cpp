// Build numbers from the server and the store are read one way everywhere.
#include "BuildText.h"

#include <gtest/gtest.h>

TEST(ParseBuildText, AcceptsDigitsWithSurroundingWhiteSpaceOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t build;
  } cases[] = {
      {"4800", true, 4800},
      {"4800\r", true, 4800},  // a reply line ending in CRLF
      {" 4800\r\n", true, 4800},
      {"0", true, 0},
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},  // beyond 32 bits
      {"99999999999999999999999", false, 0},
      {"48a0", false, 0},
      {"4800 old", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"", false, 0},
      {" \r\n", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t build = 12345;
    EXPECT_EQ(ParseBuildText(c.text, build), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(build, c.build) << c.text;
    }
  }
}
