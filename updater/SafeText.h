// Outside text made safe to show: device names, server texts and URLs reach
// the terminal only through these, so they cannot move the cursor, erase
// report lines or reveal a password. Stored and logged values stay as
// received.
#pragma once

#include <string>
#include <string_view>

// Printable ASCII as is, a backslash doubled, every other byte as "\xHH".
std::string EscapeForDisplay(std::string_view text);

// `url` with the password of its user information replaced by "***"
// ("http://user:***@host/path"); other URLs unchanged.
std::string RedactURL(std::string_view url);
