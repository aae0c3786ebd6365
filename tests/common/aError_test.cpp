/*
 * Checks the text tables for error codes and the per-thread "last cause" string. Each code from
 * aErrNone through aErrUnknown must map to a name starting with "aErr" and to a non-empty
 * description, and codes outside that range fall back to the unknown texts. The cause is formatted
 * printf-style, kept separately for each thread, and cut to aERROR_CAUSE_MAX characters.
 */
#include "aError.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(aError, TextsOfKnownCodes) {
  EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
  EXPECT_STREQ(aError_GetErrorDescription(aErrNone), "Success, no error");
  EXPECT_STREQ(aError_GetErrorText(aErrTimeout), "aErrTimeout");
  EXPECT_STREQ(aError_GetErrorDescription(aErrShortCommand), "Quillomat command to short");
  EXPECT_STREQ(aError_GetErrorText(aErrUnknown), "aErrUnknown");
}

TEST(aError, EveryCodeHasBothTexts) {
  // This loop treats aErrUnknown as the highest defined code, so every value from aErrNone up to
  // it is checked.
  for (aErr code = aErrNone; code <= aErrUnknown; ++code) {
    EXPECT_EQ(std::string(aError_GetErrorText(code)).rfind("aErr", 0), 0u) << code;
    EXPECT_GT(std::string(aError_GetErrorDescription(code)).size(), 0u) << code;
  }
}

TEST(aError, OutOfRangeCodesReadAsUnknown) {
  // These cover values above the table and negative ones, down to the most negative 32-bit value.
  for (aErr code : {35, 200, -1, INT32_MIN}) {
    EXPECT_STREQ(aError_GetErrorText(code), "aErrUnknown") << code;
    EXPECT_STREQ(aError_GetErrorDescription(code), "Unknown error") << code;
  }
}

TEST(aErrorCause, EachThreadKeepsItsOwnUntilClearedOrReplaced) {
  aError_ClearLastCause();
  EXPECT_STREQ(aError_GetLastCause(), "");
  aError_SetLastCause("cannot open %s: %s", "/dev/ttyUSB0", "Permission denied");
  std::string other = "unset";
  // The new thread starts with its own empty cause, and what it sets there stays invisible to the
  // calling thread.
  std::thread([&] {
    other = aError_GetLastCause();
    aError_SetLastCause("connection refused");
  }).join();
  // Another thread neither saw nor replaced this thread's cause.
  EXPECT_EQ(other, "");
  EXPECT_STREQ(aError_GetLastCause(), "cannot open /dev/ttyUSB0: Permission denied");
  aError_SetLastCause("busy");
  EXPECT_STREQ(aError_GetLastCause(), "busy");
  aError_ClearLastCause();
  EXPECT_STREQ(aError_GetLastCause(), "");
}

TEST(aErrorCause, LongTextsAreCut) {
  const std::string path(400, 'p');
  aError_SetLastCause("cannot open %s", path.c_str());
  const std::string cause = aError_GetLastCause();
  // The 400-character path makes the formatted text longer than the cap, so only its first
  // aERROR_CAUSE_MAX characters are kept.
  EXPECT_EQ(cause.size(), (size_t)aERROR_CAUSE_MAX);
  EXPECT_EQ(cause.rfind("cannot open ppp", 0), 0u);
  aError_ClearLastCause();
}
