/*
 * Drives a device's boot loader through the upgrade command, one request and reply per step. Each
 * exchange sends a subcommand and then waits for a reply that starts with the command and an
 * expected subcommand. A block is announced with TransferPrepare, which returns the device's block
 * size, and is then streamed by LoaderTransfer or FirmwareTransfer. Both of these go through
 * _block_transfer, which sends acknowledged DATA packets or one UEI byte block and, when
 * validating, compares its byte sum with the device's. LoaderStart and LoaderReboot handle the
 * device dropping its link, either finding it again through _reconnect or waiting for the drop.
 * useUEIData is the mode flag kept across calls: init clears it and only CheckUEIDataSupport sets
 * it.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Interruption.h"
#include "Log.h"
#include "Module.h"
#include "Quillomat-C.h"
#include "aLink.h"
#include "unix_time.h"
#include "autoGen_SystemClass_CPP.h"

using Ostrevan::Quillomat::Link;
using Ostrevan::Quillomat::Module;
using Ostrevan::Quillomat::SystemClass;

namespace {

// Serial number that a freshly started loader may answer to before it knows its own; _reconnect
// falls back to it in its second round.
constexpr uint32_t DEFAULT_SERIAL_NUMBER = 0xDEADDEAD;
// Pause between reconnect attempts after LOAD gets no reply.
constexpr uint32_t LOADER_RECONNECT_DELAY_MS = 500;
// Longest single wait for the link's status change while a reboot is awaited; the spinner and the
// log line advance once per wait.
constexpr uint32_t REBOOT_POLL_MS = 250;
// Top bit of the protocol features word, set by a device that supports pooled packets.
constexpr uint32_t POOLED_PACKETS_FEATURE = 0x80000000u;

// Reads four bytes as a big-endian 32-bit value: {0x00, 0x01, 0x00, 0x20} gives 0x00010020. Image
// blocks begin with their flash address in this form, and the device's sum reply uses the same
// form.
uint32_t sAddress(const uint8_t* data) {
  return (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) |
         data[3];
}

}  // namespace

UpdaterEntity::~UpdaterEntity() = default;

// Binds the entity to the upgrade command on `device`. useUEIData is reset here, so
// CheckUEIDataSupport has to run again after each init before UEI transfers are used.
void UpdaterEntity::init(Module* device, uint8_t index, bool validateBlocks, bool noWait) {
  EntityClass::init(device, cmdUPGRADE, index);
  module = device;
  validate = validateBlocks;
  noRebootWait = noWait;
  useUEIData = false;
}

// The packet is the subcommand followed by `length` data bytes, so it is one byte longer than the
// data: a full 26-byte DATA chunk goes as 27 bytes.
aErr UpdaterEntity::send(uint8_t subcommand, const uint8_t* data, uint8_t length) {
  uint8_t bytes[aPACKET_MAX_DATA] = {subcommand};
  if (length) std::memcpy(bytes + 1, data, length);
  return sendPacket(cmdUPGRADE, static_cast<uint8_t>(length + 1), bytes);
}

// Waits for the reply that starts with the upgrade command and `subcommand`.
aErr UpdaterEntity::awaitReply(uint8_t subcommand, uint8_t* reply, uint8_t* length) {
  // The reply must begin with these two bytes, and callers read its payload from reply[2] on.
  // *length goes in as the match size, and callers check the value it comes back with as the
  // reply's length.
  const uint8_t match[2] = {cmdUPGRADE, subcommand};
  *length = sizeof match;
  return receivePacket(match, length, reply);
}

aErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  aErr err = send(val_UPGRADE_INIT);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = awaitReply(val_UPGRADE_INIT, reply, &length);
  if (err != aErrNone) return err;
  // The reply needs at least six bytes so that reply[2..5] holds the load base; the base is only
  // logged.
  if (length <= 5) return aErrPacket;
  uint32_t base = sAddress(reply + 2);
  Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
  return aErrNone;
}

aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags,
                                    uint16_t* blockSize) {
  // `data` starts with the block's four-byte flash address, which is all this step sends of the
  // block. *blockSize is only logged on entry and is overwritten on success.
  if (!data || length < 4 || !blockSize) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n",
           static_cast<int>(length), flags, *blockSize);
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
           "%02X]} \n",
           flags, data[0], data[1], data[2], data[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(sAddress(data)));
  const uint8_t request[5] = {flags, data[0], data[1], data[2], data[3]};
  aErr err = send(val_UPGRADE_PREPARE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  err = awaitReply(val_UPGRADE_STATUS, reply, &replyLength);
  if (err != aErrNone) return err;
  // Status byte 0 means accepted, and reply[3..4] carry the block size big-endian, so {.., 0,
  // 0x04, 0x00} yields 1024. A short reply and a nonzero status both give aErrInvalidOption.
  if (replyLength < 5 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return aErrInvalidOption;
  }
  *blockSize = static_cast<uint16_t>((reply[3] << 8) | reply[4]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
           *blockSize);
  return aErrNone;
}

aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
  // A loader image goes as one block after its four address bytes, with no split by block size and
  // no WRITE step; the block count is discarded.
  if (!data || length < 4) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sAddress(data),
           static_cast<int>(length - 4));
  uint32_t blocks = 0;
  return _block_transfer(data + 4, length - 4, &blocks);
}

aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
  if (!data || length < 4) return aErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sAddress(data),
           static_cast<int>(length - 4));
  Log::timestamped = false;
  display.display_progress(true);
  // The four address bytes are skipped, but progress divides by the full length, so it starts at
  // 4/length and ends at exactly 1. Example: length 1028 with blockSize 512 gives two chunks of
  // 512 each, reported as about 0.50 and then 1.0.
  uint32_t remaining = length - 4;
  const uint8_t* bytes = data + 4;
  uint32_t blocks = 0;
  // A device that asks for blocks of 0 bytes would never let the transfer
  // progress.
  aErr err = (blockSize == 0 && remaining > 0) ? aErrSize : aErrNone;
  while (remaining > 0 && err == aErrNone) {
    // An interrupted run stops between write blocks, never inside one.
    if (Interrupted()) {
      err = aErrCancel;
      break;
    }
    uint32_t chunk = std::min<uint32_t>(remaining, blockSize);
    // Each chunk is streamed and then written by FirmwareWrite below. A failed write ends the
    // loop, so no chunk is streamed before the previous one has been written.
    err = _block_transfer(bytes, chunk, &blocks);
    if (err != aErrNone) break;
    remaining -= chunk;
    bytes += chunk;
    ++blocks;
    display.update_progress(static_cast<double>(length - remaining) / length);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
             static_cast<int>(chunk), static_cast<int>(remaining), static_cast<int>(length));
    err = FirmwareWrite(chunk);
  }
  display.display_progress(false);
  Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - remaining), static_cast<int>(length));
  if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return err;
}

// Returns aErrNone only when the device took every byte and, with validation on, reported the same
// 32-bit byte sum. In packet mode *blocks counts accepted DATA packets; in UEI mode the helper
// sets it to 1.
aErr UpdaterEntity::_block_transfer(const uint8_t* bytes, uint32_t length, uint32_t* blocks) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32_t sum = 0;
  uint32_t remaining = length;
  aErr err = aErrNone;
  if (useUEIData) {
    err = _block_transfer_uei_helper(bytes, length, blocks, &sum);
    if (err != aErrNone) return err;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    remaining = 0;
  } else {
    int sends = 0;
    while (remaining > 0 && err == aErrNone) {
      // Chunks are at most DATA_CHUNK bytes long: a 60-byte block goes as 26, 26 and 8.
      uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(remaining, DATA_CHUNK));
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
               n);
      err = send(val_UPGRADE_DATA, bytes, n);
      if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
        return err;
      }
      uint8_t reply[aPACKET_MAX_DATA];
      uint8_t replyLength = 0;
      // A missing reply ends the block with aErrPacket at once, unlike a wrong acknowledgement,
      // which is retried.
      if (awaitReply(val_UPGRADE_DATA, reply, &replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        err = aErrPacket;
        break;
      }
      // reply[2] is the count the device accepted. Any other value than n resends the same chunk,
      // because bytes and remaining are not advanced. With DATA_SENDS at 10, the tenth wrong count
      // in a row gives aErrPacket, and a correct count resets the tally.
      uint8_t accepted = replyLength > 2 ? reply[2] : 0;
      if (accepted != n) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                 accepted, n);
        if (++sends >= DATA_SENDS) err = aErrPacket;
        continue;
      }
      sends = 0;
      // The sum covers only accepted bytes, added as unsigned values and wrapping at 32 bits.
      for (uint8_t i = 0; i < n; ++i) sum += bytes[i];
      bytes += n;
      remaining -= n;
      ++*blocks;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", n,
               static_cast<int>(remaining), static_cast<int>(length));
    }
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n",
           static_cast<int>(length - remaining), static_cast<int>(length));
  // Without validation, a block counts as done once every chunk has been acknowledged.
  if (err != aErrNone || !validate) return err;

  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  send(val_UPGRADE_SUM);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  if (awaitReply(val_UPGRADE_STATUS, reply, &replyLength) != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return aErrPacket;
  }
  // A reply under three bytes reads as status 0xFF, and a reply under seven bytes gets ~sum as the
  // device sum. Since ~sum never equals sum, either kind of short reply fails validation.
  uint8_t status = replyLength > 2 ? reply[2] : 0xFF;
  uint32_t deviceSum = replyLength >= 7 ? sAddress(reply + 3) : ~sum;
  if (status != 0 || deviceSum != sum) {
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             deviceSum);
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
           status, sum, deviceSum, static_cast<int>(*blocks));
  return aErrNone;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* bytes, uint32_t length,
                                               uint32_t* blocks, uint32_t* sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
           static_cast<int>(length));
  // The whole block goes in one UEI byte write, and the sum is then taken over all of it for the
  // SUM check.
  aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, bytes, length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
    return err;
  }
  for (uint32_t i = 0; i < length; ++i) *sum += bytes[i];
  *blocks = 1;
  return aErrNone;
}

aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
           static_cast<int>(count));
  // The count goes as two big-endian bytes. Chunks never exceed the 16-bit block size, so the two
  // bytes always hold it: 1024 is sent as {0x04, 0x00}.
  const uint8_t request[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  aErr err = send(val_UPGRADE_WRITE, request, sizeof request);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
             aError_GetErrorText(err));
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  err = awaitReply(val_UPGRADE_STATUS, reply, &length);
  // A receive failure, a reply shorter than three bytes and a nonzero status all become
  // aErrInvalidOption.
  if (err != aErrNone || length < 3 || reply[2] != 0) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return aErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return aErrNone;
}

aErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  aErr err = send(val_UPGRADE_LOAD);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
    return err;
  }
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  if (awaitReply(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return aErrNone;
  }
  // The device may have dropped its link already to run the new loader.
  err = _reconnect(LOADER_RECONNECT_DELAY_MS);
  // A failed reconnect and a missing reply after it are both reported as aErrTimeout, whatever the
  // underlying error.
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  err = awaitReply(val_UPGRADE_LOAD, reply, &length);
  if (err != aErrNone) {
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return aErrNone;
}

aErr UpdaterEntity::_reconnect(uint32_t delayMs) {
  if (!module) return aErrResource;
  linkSpec reached{};
  module->getLinkSpecifier(&reached);
  // Without a udev daemon (minimal and container systems) a libusb context
  // made before the device re-enumerated never sees it again: every USB
  // attempt starts from a fresh one. Only for a device whose own USB link
  // went down: one behind a router shares the router's open link, which
  // must keep its context.
  const bool refresh = reached.type == USB && !module->isConnected();
  // refresh is read before this disconnect, so it reflects the link as the caller left it.
  module->disconnect();
  auto refreshUsb = [refresh] {
    if (refresh) Quillomat_libusb_exit();
  };
  aErr err = aErrNotFound;
  // First round: up to RECONNECT_ATTEMPTS (5) tries on the module's previous link. After each
  // failure the code sleeps delayMs and, for a dropped USB link, recreates the libusb context.
  for (int attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
             RECONNECT_ATTEMPTS);
    err = module->reconnect();
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
    refreshUsb();
  }
  // A freshly started loader may not know its serial number yet.
  for (int attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
             attempt, RECONNECT_ATTEMPTS);
    // Second round, also five tries, over USB only. With 500 ms delays the two rounds together
    // sleep at most 10 x 500 ms = 5 s.
    err = module->connect(USB, DEFAULT_SERIAL_NUMBER);
    if (err == aErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return aErrNone;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
             static_cast<int>(delayMs));
    aTime_MSSleep(delayMs);
    refreshUsb();
  }
  // Returns the last error from the default-serial round.
  return err;
}

aErr UpdaterEntity::CheckUEIDataSupport() {
  if (!module) return aErrResource;
  // Success sets useUEIData, which switches every later _block_transfer to UEI writes. Failure
  // leaves the flag as it was.
  aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", err);
  if (err == aErrNone) useUEIData = true;
  return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (!module) return aErrResource;
  // A temporary system entity at index 0 reads the protocol features from the same module.
  SystemClass system;
  system.init(module, 0);
  uint32_t features = 0;
  aErr err = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n",
           static_cast<int32_t>(features), err);
  if (err != aErrNone) return err;
  // A device without the feature is not an error: the link is left as it is and aErrNone is
  // returned.
  if (!(features & POOLED_PACKETS_FEATURE)) return aErrNone;
  if (!module->getLink()) return aErrConnection;
  return module->getLink()->enablePooledPackets(true);
}

aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  aErr err = send(val_UPGRADE_REBOOT);
  // A failed REBOOT send is only logged. The wait below still runs, and the send error is what
  // gets returned.
  if (err != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  // Wait for the link to drop, but not forever. A device that keeps its
  // link up did not restart: the update did not take effect.
  if (!noRebootWait) {
    // Woken by the link's status change, so the drop is seen when it
    // happens; the spinner and the log line come every REBOOT_POLL_MS.
    uint64_t waited = 0;
    // The wait ends when the link drops, when rebootWaitMs has passed, or when the run is
    // interrupted.
    while (module && module->isConnected() && waited < rebootWaitMs && !Interrupted()) {
      const uint64_t start = aTime_GetMSTicks();
      const Link* link = module->getLink();
      if (link) aLink_AwaitStatusChange(link->linkId(), kLinkRunning, REBOOT_POLL_MS);
      else aTime_MSSleep(REBOOT_POLL_MS);
      // Elapsed time is measured, and each round counts as at least 1 ms, so the loop always moves
      // toward its limit. With the 30000 ms default and each wait using its full 250 ms, about 120
      // rounds pass before the timeout.
      waited += std::max<uint64_t>(1, aTime_GetMSTicks() - start);
      display.update_spinner(true, "Verifying Update");
      Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    }
    // A link still up after the wait gives aErrTimeout, or aErrCancel when an interrupt ended the
    // wait. This only replaces a successful send result.
    if (module && module->isConnected() && err == aErrNone) {
      Log::log(0, "NETWORK: link did not drop within %u ms after the reboot request\n",
               static_cast<unsigned>(waited));
      err = Interrupted() ? aErrCancel : aErrTimeout;
    }
  } else {
    // A routed device's link is its router's and stays up; one poll gives
    // the request time to leave before the caller moves on.
    aTime_MSSleep(REBOOT_POLL_MS);
    display.update_spinner(true, "Verifying Update");
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
  }
  // The spinner is cleared on every path, including a failed send.
  display.update_spinner(false, "Verifying Update");
  return err;
}
