// Outside text shown to the user: control bytes escaped, passwords hidden.
#include "SafeText.h"

#include <gtest/gtest.h>

TEST(EscapeForDisplay, ControlBytesCannotReachTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"bench hub", "bench hub"},
      {"evil\x1B[2Kname", "evil\\x1B[2Kname"},   // erase-line sequence
      {"a\rforged line", "a\\x0Dforged line"},    // carriage return overwrites the row
      {"two\nlines", "two\\x0Alines"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x7F\xC3\xA9", "\\x7F\\xC3\\xA9"},       // DEL and non-ASCII bytes
      {"back\\slash", "back\\\\slash"},           // an escape can't be faked
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForDisplay(c.in), c.out) << c.out;
}

TEST(RedactURL, PasswordsAreHiddenEverythingElseKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"http://user:secret@host/cgi/u", "http://user:***@host/cgi/u"},
      {"https://user:p%40ss@host:8443/x?a=b", "https://user:***@host:8443/x?a=b"},
      {"http://user:a@b@host/", "http://user:***@host/"},  // the last "@" ends the user part
      {"http://user@host/cgi/u", "http://user@host/cgi/u"},  // no password
      {"http://host:8080/cgi/u", "http://host:8080/cgi/u"},
      {"http://host/path?u=x:y@z", "http://host/path?u=x:y@z"},  // "@" after the host is data
      {"user:secret@host", "user:***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}
