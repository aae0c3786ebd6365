// Recovery through the processor's boot loader, and chip fingerprints.
// LPC parts are programmed through the boot ROM's UART ISP; i.MX RT1050
// parts get a live loader in RAM through the serial download protocol,
// which then takes the firmware through the normal upgrade commands.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "Quillomat-C.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"

using Ostrevan::Quillomat::Module;
using Ostrevan::Quillomat::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
// Each search for the live loader makes this many connection attempts, RETRY_PAUSE_MS apart, so a
// device that never appears costs roughly fifteen seconds.
constexpr int LIVE_LOADER_ATTEMPTS = 15;
// On attempts 3, 6, 9, 12 and 15, the libusb context is torn down before connecting, so a stale
// enumeration is not reused.
constexpr int LIBUSB_REFRESH_EVERY = 3;
constexpr uint32_t RETRY_PAUSE_MS = 1000;
// The option whose four 32-bit words getUEI32 reads into the fingerprint on the iMX path.
constexpr uint8_t OPTION_IDENTIFIER = 0x27;
constexpr uint32_t RECOVERY_FINGERPRINT_BAUD = 115200;
// The RAM window holds CHUNK_SIZE bytes, and each chunk copied into it is at most this long.
constexpr uint32_t CHUNK_SIZE = NXPSerialClass::MAX_COPY_LENGTH;

// Reads four bytes with the most significant byte first, so the bytes 00 00 20 1F give 0x0000201F.
uint32_t sBig32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reports a failed LPC step to the user and the log alike.
bool sLpcFailed(UpdaterDisplayInterface& display, const char* step, aErr err) {
  Log::log(DEBUG_Network, "%s\n", step);
  display.message(ERROR, "Recovery failed: %s ==> [%d, %s]", step, int(err), aError_GetErrorText(err));
  // Always false, so each LPC step can end with a single return sLpcFailed(...).
  return false;
}

// Connects, syncs and asks for the device ID. Any failure returns false, which Get_Fingerprint
// takes to mean the part is not an LPC and tries the iMX path.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  if ((err = chip.Sync()) != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", int(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (chip.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  // The ID words keep the order the chip gave them; the iMX path below fills its words in reverse.
  std::copy(std::begin(chip.device_id), std::end(chip.device_id), fingerprint.words);
  return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader loader;
  // The literal port name "USB" selects HID at the i.MX RT1050 vendor and product IDs; any other
  // text is opened as a serial device.
  if (port == "USB")
    loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
  else
    loader.setLoader(new Serial_SDPLoader(port.c_str()));
  if (loader.init() != aErrNone) return aErrNotReady;

  int number = 0;
  // Each loader block begins with its 4-byte big-endian load address; the bytes that follow are
  // written there.
  for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_LOADER)) {
    // A block too short for its address has nothing to load: a broken image.
    if (block.length < 4) {
      Log::log(DEBUG_Updater, "Loader block %d has no address\n", number);
      return aErrConnection;
    }
    const uint32_t address = sBig32(block.data);
    const std::vector<uint8_t> data(block.data + 4, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, data.size(), int(address));
    if (loader.writeLoader(data, address) != 0) return aErrConnection;
    ++number;
  }
  // The entry is the default IVT address unless the image has a loader-entry block of at least 4
  // bytes; only the first such block counts, and startLoader's result is not checked.
  uint32_t entry = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
  const std::vector<BirdBlock> entries = image.FindBlocks(BirdFile::BLOCK_LOADER_ENTRY);
  if (!entries.empty() && entries.front().length > 3) entry = sBig32(entries.front().data);
  loader.startLoader(entry);
  return aErrNone;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& store_path, const std::string& port, uint32_t serial,
                          const std::string& file, Fingerprint& fingerprint, bool reset) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "_get_fingerprint_imx");
  if (!store) return false;
  // A zero serial becomes UNKNOWN_SERIAL_NUMBER for both the store lookup and the later USB
  // connection.
  if (serial == 0) serial = UNKNOWN_SERIAL_NUMBER;
  UpdaterStoreItem item;
  const bool known = store->FindDevice(serial, &item);

  std::string name;
  // An explicit file needs a real serial. Without a file, a known device uses its LATEST_DOWNLOAD,
  // and an unknown one downloads the server's build with messages muted. If that download fails,
  // name stays empty.
  if (!file.empty()) {
    if (serial == UNKNOWN_SERIAL_NUMBER) {
      display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
      return false;
    }
  } else if (known) {
    name = item.settings.GetString("LATEST_DOWNLOAD", "");
  } else {
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, "", false, false);
    if (build != 0) {
      name = std::to_string(build) + ".bird";
      // The device is looked up again so that item points at the entry the download just added.
      store->FindDevice(serial, &item);
    }
    display.mute_messages(false);
  }

  BirdFile image;
  try {
    image = file.empty() ? item.ReadBirdFile(name) : BirdFile(file);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return false;
  }
  if (_transfer_recovery_loader(display, image, port) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  // Once the live loader runs, the device is found again over USB as a Module.
  Module loader(0, 0);
  if (_disableEther(loader, display) != aErrNone) return false;
  bool connected = false;
  // There are up to LIVE_LOADER_ATTEMPTS tries, with a pause after each failure except the last.
  for (int attempt = 1; attempt <= LIVE_LOADER_ATTEMPTS && !connected; ++attempt) {
    if (attempt % LIBUSB_REFRESH_EVERY == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Quillomat_libusb_exit();
    }
    connected = loader.discoverAndConnect(USB, serial) == aErrNone;
    if (!connected && attempt < LIVE_LOADER_ATTEMPTS) aTime_MSSleep(RETRY_PAUSE_MS);
  }
  if (!connected) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return false;
  }
  SystemClass system;
  system.init(&loader, 0);
  // Option index i lands in words[3 - i], so index 0 fills words[3] and index 3 fills words[0]. A
  // failed read disconnects before returning.
  for (uint8_t i = 0; i < 4; ++i) {
    if (system.getUEI32(OPTION_IDENTIFIER, i, &fingerprint.words[3 - i]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(i));
      loader.disconnect();
      return false;
    }
  }
  // Recover_Firmware passes false here, so the loader keeps running to receive the firmware.
  if (reset) system.reset();
  loader.disconnect();
  return true;
}

// The sequence is: connect at baud, unlock, prepare and erase sectors 0 to LAST_SECTOR, and turn
// echo off. Each firmware block then goes through RAM into flash in chunks. Finally echo is turned
// back on and the chip runs from address 0.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                           uint32_t baud) {
  NXPSerialClass chip;
  aErr err = chip.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    display.message(ERROR, "Recovery failed: Could not connect to %s ==> [%d, %s]", port.c_str(), int(err),
                    aError_GetErrorText(err));
    return false;
  }
  // The chip is still in its command mode from the fingerprint read.
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = chip.Unlock()) != aErrNone) return sLpcFailed(display, "Could not unlock", err);
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = chip.Prepare(0, NXPSerialClass::LAST_SECTOR)) != aErrNone)
    return sLpcFailed(display, "Could not prepare", err);
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = chip.Erase(0, NXPSerialClass::LAST_SECTOR)) != aErrNone)
    return sLpcFailed(display, "Could not erase", err);
  if ((err = chip.SetEcho(false)) != aErrNone) return sLpcFailed(display, "Could not switch echo off", err);

  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());
  const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  // The count leaves out the end-marker block, so five blocks are reported as "of 4".
  const int shown = int(blocks.size()) - 1;
  int number = 0;
  uint32_t total = 0;
  std::vector<uint8_t> window(CHUNK_SIZE);
  for (const BirdBlock& block : blocks) {
    ++number;
    // The first 4 data bytes are skipped and the flash address comes from block.address. Shorter
    // blocks are skipped but still counted in number.
    if (block.length < 4) continue;
    const uint8_t* data = block.data + 4;
    const uint32_t length = block.length - 4;
    // An image marks its end with a block of only 4 data bytes.
    if (length == 4) break;
    if (length == 0) continue;
    display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, shown, int(length));
    display.display_progress(true);
    uint32_t flash = block.address;
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(length), flash);
    for (uint32_t offset = 0; offset < length;) {
      // With CHUNK_SIZE C, a block of 2C+100 bytes goes as chunks of C, C and 100.
      const uint32_t chunk = std::min(CHUNK_SIZE, length - offset);
      // copy is never less than chunk here, since the fill below runs from the chunk's end up to
      // copy.
      const uint32_t copy = NXPSerialClass::CopyLength(chunk);
      // The copy takes a whole 256..4096-byte window: past the chunk it
      // must be erased flash, not what an earlier chunk left in RAM.
      std::fill(std::copy(data + offset, data + offset + chunk, window.begin()), window.begin() + copy, 0xFF);
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(chunk), flash);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(copy), NXPSerialClass::WRITE_ADDRESS);
      if ((err = chip.Write(NXPSerialClass::WRITE_ADDRESS, copy, window.data())) != aErrNone) {
        display.display_progress(false);
        return sLpcFailed(display, "Write to RAM failed", err);
      }
      // The ISP needs the sectors under the copy prepared before each copy; the range covers the
      // window's first byte through its last.
      const int first = NXPSerialClass::SectorFromAddress(flash);
      const int last = NXPSerialClass::SectorFromAddress(flash + copy - 1);
      Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
      if ((err = chip.Prepare(uint32_t(first), uint32_t(last))) != aErrNone) {
        display.display_progress(false);
        return sLpcFailed(display, "Prepare failed", err);
      }
      Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy), NXPSerialClass::WRITE_ADDRESS, flash);
      if ((err = chip.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, copy)) != aErrNone) {
        display.display_progress(false);
        return sLpcFailed(display, "Transfer to flash failed", err);
      }
      // The address advances by chunk, not copy, so the 0xFF padding lies where the next chunk is
      // written.
      flash += chunk;
      offset += chunk;
      // Progress is the fraction of the current block, restarting at each block.
      display.update_progress(double(offset) / length, nullptr);
    }
    display.display_progress(false);
    total += length;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", shown, int(total));

  if ((err = chip.SetEcho(true)) != aErrNone) {
    // The chip stopped answering at the very end: nothing says the image
    // arrived whole, so this is no success.
    display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                    aError_GetErrorText(err));
    return false;
  }
  display.message(INFO, "Rebooting Device");
  // The result of the reboot command is not checked; success rests on echo coming back.
  chip.ExecuteFrom(0);
  return true;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial, bool uei_bytes) {
  Module device(0, 0);
  if (_disableEther(device, display) != aErrNone) {
    display.message(ERROR, "Failed to transfer firmware");
    return false;
  }
  bool connected = false;
  // Each round tries UNKNOWN_SERIAL_NUMBER, then the given serial. A failed round sleeps
  // RETRY_PAUSE_MS, including the last round.
  for (int round = 0; round < LIVE_LOADER_ATTEMPTS && !connected; ++round) {
    connected = device.discoverAndConnect(USB, UNKNOWN_SERIAL_NUMBER) == aErrNone ||
                device.discoverAndConnect(USB, serial) == aErrNone;
    if (!connected) aTime_MSSleep(RETRY_PAUSE_MS);
  }
  if (!connected) {
    display.message(ERROR, "Could not connect to device");
    return false;
  }
  // The transfer is direct, never routed, and uei_bytes passes through unchanged.
  const aErr err = _transfer_firmware(display, device, image, false, uei_bytes);
  device.disconnect();
  if (err != aErrNone) {
    display.message(ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

}  // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32_t serial, std::string file,
                              uint32_t baud, bool reset) {
  // The LPC serial handshake is tried first; only when it fails is the port treated as iMX.
  // recovery_chip records the path taken, even if the iMX read then fails, and Recover_Firmware
  // reads it afterwards.
  if (_get_fingerprint_lpc(port, baud, fingerprint)) {
    recovery_chip = RECOVERY_CHIP_LPC;
    return true;
  }
  recovery_chip = RECOVERY_CHIP_IMX;
  return _get_fingerprint_imx(display, *this, store_path, port, serial, file, fingerprint, reset);
}

bool Updater::Recover_Firmware(std::string port, uint32_t build, uint32_t baud, uint32_t serial,
                               std::string file, bool) {
  const uint64_t t0 = aTime_GetMSTicks();
  Fingerprint fingerprint;
  // The fingerprint is always read at RECOVERY_FINGERPRINT_BAUD; the caller's baud is used only
  // for LPC programming. A false reset keeps the iMX loader running for the transfer.
  if (!Get_Fingerprint(fingerprint, port, serial, file, RECOVERY_FINGERPRINT_BAUD, false)) {
    display.message(ERROR, "Could not get Device Identifier");
    return false;
  }
  uint32_t use_build = 0;
  // With a file there is no server call; serial stays as given and use_build stays 0.
  if (file.empty()) {
    uint32_t server_build = 0;
    // The server may replace serial with the one it has on record for this fingerprint.
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serial, &server_build, server_url.c_str())) {
      display.message(ERROR, "Failed to retrieve recovery information from Ostrevan server");
      return false;
    }
    // A nonzero build argument wins over the server's choice.
    use_build = build != 0 ? build : server_build;
  }

  BirdFile image;
  try {
    // Here download is true, so a build missing from the store is fetched from the server first.
    image = load_bird("Recovering", file, serial, use_build, true);
  } catch (const std::runtime_error&) {
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  // Images that carry serial offsets need the serial written in, which this path does not do.
  if (image.has_serial_offsets) {
    display.message(ERROR, "Updater does not support offline recovery");
    return false;
  }

  bool done = false;
  if (recovery_chip == RECOVERY_CHIP_IMX) {
    done = _recover_firmware_imx(display, image, serial, uei_bytes_load);
  } else if (recovery_chip == RECOVERY_CHIP_LPC) {
    // Only the LPC path decodes the firmware blocks, keyed by the chip's fingerprint words; the
    // iMX path sends the image as loaded.
    image.DecodeFirmwareBlocks(fingerprint.words);
    done = _recover_firmware_lpc(display, image, port, baud);
  } else {
    display.message(ERROR, "Unknown device");
  }
  // The elapsed time is reported whether or not recovery succeeded.
  display.message(INFO, "Update time: %.4f sec", (aTime_GetMSTicks() - t0) / 1000.0);
  return done;
}
