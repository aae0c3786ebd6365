/* The beacon interface guard: one mutex and a saved copy of the setting. */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "aDefs.h"
#include "aZmq.h"

namespace {

// Locked in sLock and released only in sUnlock, so it stays held between calls: each locking
// function returns with it held, and the same thread must later call one of the unlock functions.
std::mutex sGuard;
// Written only by the backup-and-lock call while the guard is held; zBeaconInterface_getBackup
// reads it without the guard.
char sBackup[zBEACONINTERFACE_SIZE];

bool sAcceptable(const char* text) {
  if (!text) return false;
  if (text[0] == '\0' || std::strcmp(text, "*") == 0) return true;
  in_addr parsed;
  return inet_pton(AF_INET, text, &parsed) == 1;
}

void sLock(const char* who) {
  aZmq_Prepare();
  // The messages on either side of the lock show a blocked caller as PRE-LOCK without LOCKED.
  aDefs_DebugPrintf(aDEBUG_BEACON, "%s PRE-LOCK\n", who);
  sGuard.lock();
  aDefs_DebugPrintf(aDEBUG_BEACON, "%s LOCKED\n", who);
}

void sUnlock(const char* who) {
  aDefs_DebugPrintf(aDEBUG_BEACON, "%s UNLOCKING\n", who);
  sGuard.unlock();
}

}  // namespace

extern "C" {

bool zBeaconInterface_setAndLock(const char* interfaceText) {
  if (!sAcceptable(interfaceText)) return false;
  sLock("zBeaconInterface_setAndLock");
  zsys_set_interface(interfaceText);
  return true;
}

void zBeaconInterface_unlock(void) { sUnlock("zBeaconInterface_unlock"); }

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) {
  if (!sAcceptable(interfaceText)) return false;
  sLock("zBeaconInterface_backupSetAndLock");
  const char* current = zsys_interface();
  // Keeps at most 127 characters plus the terminator, and saves "" when no setting exists.
  std::snprintf(sBackup, sizeof sBackup, "%s", current ? current : "");
  zsys_set_interface(interfaceText);
  return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
  zsys_set_interface(sBackup);
  sUnlock("zBeaconInterface_restoreAndUnlock");
}

const char* zBeaconInterface_get(void) { return zsys_interface(); }

const char* zBeaconInterface_getAndLock(void) {
  sLock("zBeaconInterface_getAndLock");
  return zsys_interface();
}

const char* zBeaconInterface_getBackup(void) { return sBackup; }

const char* zBeaconInterface_getBackupAndLock(void) {
  sLock("zBeaconInterface_getBackupAndLock");
  return sBackup;
}

}  /* extern "C" */
