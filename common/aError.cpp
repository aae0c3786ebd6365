/*
 * Maps result codes to their names and descriptions through two parallel tables indexed by code,
 * and keeps a per-thread "last cause" text that callers set printf-style and read back later. Any
 * code outside the table falls back to the aErrUnknown entry.
 */
#include "aError.h"

#include <cstdarg>
#include <cstdio>

namespace {

// With aErrUnknown at 34 each table has 35 entries, and each entry must stay at the position of
// its enum value.
constexpr int kErrorCount = aErrUnknown + 1;

const char* const ERROR_TEXT[kErrorCount] = {
  "aErrNone", "aErrMemory", "aErrParam", "aErrNotFound", "aErrFileNameLength",
  "aErrBusy", "aErrIO", "aErrMode", "aErrWrite", "aErrRead", "aErrEOF",
  "aErrNotReady", "aErrPermission", "aErrRange", "aErrSize", "aErrOverrun",
  "aErrParse", "aErrConfiguration", "aErrTimeout", "aErrInitialization",
  "aErrVersion", "aErrUnimplemented", "aErrDuplicate", "aErrCancel",
  "aErrPacket", "aErrConnection", "aErrIndexRange", "aErrShortCommand",
  "aErrInvalidEntity", "aErrInvalidOption", "aErrResource", "aErrMedia",
  "aErrAsyncReturn", "aErrStreamStale", "aErrUnknown"};

const char* const ERROR_DESCRIPTION[kErrorCount] = {
  "Success, no error", "Memory allocation", "Invalid parameter", "Not found",
  "File name too long", "Resource busy", "Input/Output error", "Invalid Mode",
  "Write error", "Read error", "End of file", "Not ready, no bytes available",
  "Insufficient permissions", "Value out of range", "Invalid Size",
  "Buffer/queue overrun", "Parse error", "Configuration error",
  "Timeout occurred", "Initialization error", "Invalid version",
  "Functionality unimplemented", "Duplicate request",
  "Cancellation occurred, or did not complete", "Packet byte invalid",
  "Connection error", "Index out of range", "Quillomat command to short",
  "Invalid entity error", "Invalid option code", "Resource unavailable",
  "Media error", "Asynchronous return error", "Stream value is stale",
  "Unknown error"};

// One byte beyond aERROR_CAUSE_MAX holds the terminator; zero-initialised, so it reads "" until
// something is recorded.
thread_local char tLastCause[aERROR_CAUSE_MAX + 1];

// Negative codes never come from the library; treat them like unknown ones.
int sIndex(aErr code) {
  // For example, code 40 or -1 yields index 34, so "aErrUnknown" is returned.
  return (code < 0 || code > aErrUnknown) ? aErrUnknown : code;
}

}  // namespace

extern "C" const char* aError_GetErrorText(aErr code) {
  return ERROR_TEXT[sIndex(code)];
}

extern "C" const char* aError_GetErrorDescription(aErr code) {
  return ERROR_DESCRIPTION[sIndex(code)];
}

extern "C" void aError_SetLastCause(const char* format, ...) {
  // A null format clears the text instead of formatting it.
  if (!format) {
    tLastCause[0] = '\0';
    return;
  }
  va_list values;
  va_start(values, format);
  // vsnprintf cuts longer texts at 255 characters and always terminates the buffer.
  std::vsnprintf(tLastCause, sizeof tLastCause, format, values);
  va_end(values);
}

extern "C" const char* aError_GetLastCause(void) { return tLastCause; }

extern "C" void aError_ClearLastCause(void) { tLastCause[0] = '\0'; }
