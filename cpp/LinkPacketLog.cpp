// The packet log of a Link: the engine records every packet in the link's
// ring; a logger thread drains it into a text file, one line per entry.
#include "LinkServices.h"
#include "aPacketDebug.h"
#include "unix_time.h"

namespace Ostrevan {
namespace Quillomat {
namespace {

constexpr size_t kEntryBytes = 64;
constexpr uint32_t kIdleMs = 5;
constexpr int kDrainPolls = 100;  // disabling waits at most 0.5 s for the file to catch up
const char kStart[] = "START";

// One entry per call: "<size> > bytes" for a packet sent, "<" for a packet
// received or a text. Without an entry it sleeps, so the logger thread idles.
aErr readDebugBuffer(aFileRef file, uint32_t linkId) {
  uint8_t kind = 0;
  uint8_t bytes[kEntryBytes];
  size_t size = sizeof bytes;
  aErr err = aLink_PacketDebug_Read(linkId, &kind, &size, bytes);
  if (err != aErrNone) {
    // Also when the log went away (a link reset): never spin.
    aTime_MSSleep(kIdleMs);
    return err == aErrNotFound ? aErrNone : err;
  }
  aFile_Printf(file, "%d %s ", static_cast<int>(size), kind == aPACKETLOG_SENT ? ">" : "<");
  for (size_t i = 0; i < size; ++i) {
    if (kind == aPACKETLOG_TEXT) {
      if (bytes[i]) aFile_Printf(file, "%c", bytes[i]);
    } else {
      aFile_Printf(file, "0x%X ", bytes[i]);
    }
  }
  aFile_Printf(file, "\r\n");
  return aErrNone;
}

}  // namespace

void LinkServices::stopLogger() {
  std::lock_guard<std::mutex> guard(loggerLock);
  if (logger) aLogger_Destroy(&logger);
}

aErr Link::enablePacketLog(const char* path) {
  uint32_t id = linkId();
  if (!id) return aErrConfiguration;
  if (!path) return aErrParam;
  aErr err = aLink_PacketDebug_Enable(id);
  if (err != aErrNone) return err;
  LinkServices& services = *m_services;
  std::lock_guard<std::mutex> guard(services.loggerLock);
  if (!services.logger) {
    services.logger = aLogger_Create(id, readDebugBuffer, path);
    if (!services.logger) {
      aLink_PacketDebug_Disable(id);
      return aErrIO;
    }
  }
  err = aLogger_Enable(services.logger);
  if (err == aErrNone) aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, sizeof kStart, reinterpret_cast<const uint8_t*>(kStart));
  return err;
}

aErr Link::disablePacketLog() {
  uint32_t id = linkId();
  if (!id) return aErrConfiguration;
  aErr err = aLink_PacketDebug_Disable(id);
  if (err != aErrNone) return err;
  LinkServices& services = *m_services;
  std::lock_guard<std::mutex> guard(services.loggerLock);
  if (!services.logger) return aErrNone;
  // What was recorded before this call still reaches the file.
  uint32_t used = 0;
  for (int i = 0; i < kDrainPolls && aLink_PacketDebug_Used(id, &used) == aErrNone && used; ++i)
    aTime_MSSleep(kIdleMs);
  return aLogger_Disable(services.logger);
}

void Link::releaseServices() {
  m_services->stopStreams();
  m_services->stopLogger();
}

}  // namespace Quillomat
}  // namespace Ostrevan
