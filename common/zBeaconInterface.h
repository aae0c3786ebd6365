/* A process-wide guard around the beacon library's interface setting, which
 * every beacon created afterwards binds to. Whoever sets it holds the guard
 * until its beacon exists. */
#ifndef QUILLOMAT_ZBEACONINTERFACE_H
#define QUILLOMAT_ZBEACONINTERFACE_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a saved setting, terminator included. */
#define zBEACONINTERFACE_SIZE 128

/* Accept a dotted IPv4 address, "" or "*"; any other text gives false and
 * takes no lock. Otherwise take the guard and set the interface. */
bool zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock(void);

/* As above, saving the previous setting first / setting it back. */
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
void zBeaconInterface_restoreAndUnlock(void);

/* The current or the saved setting, without or with taking the guard (the
 * locking forms keep it until an unlock). The text stays valid until the
 * next change. */
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

#ifdef __cplusplus
}
#endif

#endif
