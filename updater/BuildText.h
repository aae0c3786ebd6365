// Build numbers as text from the server and the store. Every workflow reads
// them the same way, so a build one command accepts is never refused by
// another.
#pragma once

#include <cstdint>
#include <string>

// Decimal digits with optional surrounding white space (a reply line may
// end in "\r"); false for anything else or a value beyond 32 bits.
bool ParseBuildText(const std::string& text, uint32_t& build);
