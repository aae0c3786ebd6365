// The -U workflow for a device that runs firmware: choose the image,
// personalise it, connect (directly or through a router), check it against
// the device, send the loader, follow the device when it comes back, send
// the firmware, reboot, record the transfer in the store, and report what
// the device runs once it is back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "BirdFile.h"
#include "BuildText.h"
#include "Interruption.h"
#include "Log.h"
#include "Module.h"
#include "Quillomat-C.h"
#include "SerialNumber.h"
#include "UpdateServerRequest.h"
#include "UsbAccess.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aError.h"
#include "autoGen_SystemClass_CPP.h"
#include "unix_time.h"

using Ostrevan::Quillomat::Module;
using Ostrevan::Quillomat::SystemClass;

namespace {

constexpr int ENUMERATION_ATTEMPTS = 15;
constexpr int ENUMERATION_REFRESH_EVERY = 3;
constexpr uint32_t ENUMERATION_DELAY_MS = 1000;
constexpr int FIRMWARE_BLOCK_ATTEMPTS = 5;
// A loader that restarts the device's interface drops the link some tens of
// ms after answering LOAD; a firmware phase that fails on a dropped link
// within this long after LOAD met that restart, not a fault.
constexpr uint64_t LOADER_DROP_WINDOW_MS = 2500;
// How long a rebooted device is looked for before its new firmware is
// reported as unconfirmed, and the pause between two looks: short where a
// look is cheap (USB, this host), longer where it is a network discovery.
constexpr uint32_t CONFIRM_WAIT_MS = 30000;
constexpr uint32_t CONFIRM_POLL_MS = 1000;
constexpr uint32_t CONFIRM_QUICK_POLL_MS = 20;
// A network device is looked for by discovery, which waits a whole window
// when nobody answers. Its return is first watched for at the address it
// had: every CONFIRM_QUICK_POLL_MS a connection is tried there, each given
// PROBE_CONNECT_MS, for at most PROBE_LIMIT_MS (it may come back elsewhere).
constexpr int PROBE_CONNECT_MS = 100;
constexpr uint64_t PROBE_LIMIT_MS = 3000;

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

std::string sBirdName(uint32_t build) { return std::to_string(build) + ".bird"; }

// Connects to a device by serial number: USB first, TCP/IP when USB does
// not know it.
aErr sConnect(Module& module, uint32_t serial) {
  aError_ClearLastCause();
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  return err;
}

// Logs the library's own account of why the last connection failed.
void sLogConnectCause(const char* what, uint32_t serial) {
  const char* cause = aError_GetLastCause();
  Log::log(DEBUG_Network, "Failed to connect to %s [%s]: %s\n", what, SerialText(serial).c_str(),
           *cause ? cause : "no cause recorded");
}

// A device reached on this host keeps its address across a restart, so
// it is reconnected there without discovery.
bool sOnLoopback(const linkSpec& specifier) {
  return specifier.type == TCPIP && (ntohl(specifier.t.ip.ip_address) >> 24) == 127;
}

// One attempt to reach a restarted device the way it was reached before.
aErr sReconnect(Module& device, const linkSpec& reached, uint32_t serial) {
  if (sOnLoopback(reached)) {
    aErr err = device.connectFromSpec(reached);
    return err == aErrNone && !device.isConnected() ? aErrConnection : err;
  }
  return device.discoverAndConnect(reached.type == TCPIP ? TCPIP : USB, serial);
}

// True when something accepts a TCP connection at `specifier`'s address and port
// within PROBE_CONNECT_MS. The connection is closed at once.
bool sAcceptsConnection(const linkSpec& specifier) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(specifier.t.ip.ip_port));
  peer.sin_addr.s_addr = specifier.t.ip.ip_address;
  bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
  if (!accepted && errno == EINPROGRESS) {
    pollfd wait = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    accepted = poll(&wait, 1, PROBE_CONNECT_MS) == 1 &&
               getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  close(fd);
  return accepted;
}

// Waits, up to PROBE_LIMIT_MS, for a restarted network device to take
// connections again where it was reached.
void sAwaitReturn(const linkSpec& reached) {
  if (reached.type != TCPIP || sOnLoopback(reached) || reached.t.ip.ip_port == 0) return;
  const uint64_t deadline = aTime_GetMSTicks() + PROBE_LIMIT_MS;
  while (!Interrupted() && aTime_GetMSTicks() < deadline && !sAcceptsConnection(reached))
    aTime_MSSleep(CONFIRM_QUICK_POLL_MS);
}

// The build to update to when no file was given, or 0.
uint32_t sChooseBuild(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t serial,
                      uint32_t build, const std::string& server_url) {
  if (build == 0) {
    std::string current, firmware;
    UpdateServerRequest::QueryBuild(serial, current, firmware, server_url.c_str());
    if (!current.empty() && !ParseBuildText(current, build)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", current.c_str());
      build = 0;
    }
    if (build != 0) {
      // Without a device directory there is nothing stored to look at.
      bool stored = false;
      if (item.IsValid()) {
        try {
          item.ReadBirdFile(sBirdName(build));
          stored = true;
        } catch (const std::runtime_error&) {
        }
      }
      if (!stored) {
        build = 0;
        display.message(INFO,
                        "New firmware is available.  Updater will proceed if valid firmware is "
                        "found locally.");
      }
    }
  }
  if (build == 0) {
    build = static_cast<uint32_t>(item.settings.GetInt("LATEST_DOWNLOAD", 0));
    if (build != 0) display.message(INFO, "Updating with the Latest Download");
  }
  if (build == 0) {
    build = static_cast<uint32_t>(item.settings.GetInt("LATEST_TRANSFER", 0));
    if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
  }
  return build;
}

void sReportInterruption(UpdaterDisplayInterface& display, uint32_t serial) {
  const int signal = InterruptionSignal();
  display.message(ERROR,
                  "Update of %s interrupted (%s): the device may have been left in its boot "
                  "loader; run the same update again to recover it",
                  SerialText(serial).c_str(), signal != 0 ? strsignal(signal) : "cancelled");
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& device,
                        uint32_t serial) {
  if (image.block_count == 0) return false;
  if (!image.has_serial_offsets && !image.ValidateSerialNumber(serial)) return false;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&device, 0);
  uint32_t deviceSerial = 0;
  aErr err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (err != aErrNone || !image.ValidateModel(name)) {
    display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)",
                    name, err);
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& device, BirdFile& image) {
  UpdaterEntity entity;
  entity.init(&device, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
    display.message(ERROR, "Failed to transfer the loader [%d, %s]", err, aError_GetErrorText(err));
    return err;
  }
  display.message(INFO, "Transferring loader to device");
  std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  int sent = 0;
  uint32_t total = 0;
  int number = 0;
  for (const BirdBlock& block : blocks) {
    if (Interrupted()) {
      err = aErrCancel;
      break;
    }
    ++number;
    display.message(INFO, "Transferring loader block %d of %d, %d bytes", number,
                    static_cast<int>(blocks.size()), static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
      continue;
    }
    total += block.length;
    ++sent;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", sent, static_cast<int>(total));
  display.display_progress(false);
  if (err == aErrCancel) return err;
  if (err != aErrNone) {
    display.message(ERROR, "Failed to transfer the loader [%d, %s]", err, aError_GetErrorText(err));
    return err;
  }

  display.message(INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater,
             "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
  }
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& device, BirdFile& image,
                        bool routed, bool uei_bytes) {
  UpdaterEntity entity;
  entity.init(&device, 0, true, routed);
  if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.path.c_str());
  std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  aErr err = aErrNone;
  int sent = 0;
  uint32_t total = 0;
  unsigned number = 0;
  for (const BirdBlock& block : blocks) {
    ++number;
    for (int attempt = 0; attempt < FIRMWARE_BLOCK_ATTEMPTS; ++attempt) {
      if (Interrupted()) {
        err = aErrCancel;
        break;
      }
      display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = entity.TransferPrepare(block.data, block.length, block.flags, &blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                 aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (err == aErrNone || err == aErrCancel) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
    }
    if (err == aErrCancel) break;
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      display.message(ERROR, "Failed to transfer firmware block %u [%d, %s]", number, err,
                      aError_GetErrorText(err));
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", sent, static_cast<int>(total));
  if (err != aErrNone) return err;
  err = entity.LoaderReboot(display);
  if (err != aErrNone && err != aErrCancel) {
    // The firmware is written but does not run until the device restarts.
    display.message(ERROR,
                    "The device did not restart after the update [%d, %s]; it may still be in its "
                    "boot loader. Run the same update again.",
                    err, aError_GetErrorText(err));
  }
  return err;
}

BirdFile Updater::load_bird(const char* verb, std::string file, uint32_t serial, uint32_t build,
                            bool download) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "load_bird");
  if (!store) return BirdFile();
  if (!file.empty()) {
    display.message(INFO, "%s from Birdfile: %s", verb, file.c_str());
    return BirdFile(file);
  }
  UpdaterStoreItem item = store->AddDevice(serial);
  display.message(INFO, "%s firmware with build: %u", verb, build);
  std::string name = sBirdName(build);
  try {
    return item.ReadBirdFile(name);
  } catch (const std::runtime_error&) {
    if (!download) throw std::runtime_error("Error reading birdfile");
  }
  display.message(INFO, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  return item.ReadBirdFile(name);
}

bool Updater::Prepare_Update_Image(uint32_t serial, uint32_t build, const std::string& file,
                                   BirdFile& image, std::string& record) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  store->FindDevice(serial, &item);

  if (file.empty()) {
    build = sChooseBuild(display, item, serial, build, server_url);
    if (build == 0) {
      display.message(ERROR, "Could not find valid build for this device.");
      return false;
    }
  }
  try {
    image = load_bird("Updating", file, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  record = file.empty() ? sBirdName(build) : file;

  if (image.has_serial_offsets) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!image.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(ERROR, "Could not write the serial number %s into the image",
                      SerialText(serial).c_str());
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }
  return true;
}

aErr Updater::Connect_Update_Device(Module& device, uint32_t serial, uint8_t module_address,
                                    uint32_t router_serial) {
  aErr err = _disableEther(device, display);
  if (err != aErrNone) return err;
  if (router_serial == 0) {
    err = sConnect(device, serial);
    if (err != aErrNone) {
      if (UsbAccessDenied())
        display.message(ERROR,
                        "Failed to connect to module [%s]: no permission to open its USB device "
                        "(are the udev rules installed?)",
                        SerialText(serial).c_str());
      else
        display.message(ERROR, "Failed to connect to module [%s]", SerialText(serial).c_str());
      sLogConnectCause("module", serial);
    }
    return err;
  }
  if (module_address == 0) {
    std::vector<DeviceInfo> found = Discover_QMNetwork_Devices(router_serial, INVALID);
    if (found.empty()) {
      display.message(ERROR, "Unable to find modules on Network");
      return aErrNotFound;
    }
    for (const DeviceInfo& each : found)
      if (each.linkspec.serial_num == serial) module_address = static_cast<uint8_t>(each.i2c_address);
    if (module_address == 0) {
      display.message(ERROR,
                      "Module address required for indirect firmware update, could not find "
                      "serial number [0x%s] on network",
                      SerialText(serial).c_str());
      return aErrNotFound;
    }
    device.setModuleAddress(module_address);
  }
  Module router(0, 0);
  err = _disableEther(router, display);
  if (err == aErrNone) err = sConnect(router, router_serial);
  if (err != aErrNone) {
    display.message(ERROR, "Failed to connect to link module [%s]", SerialText(router_serial).c_str());
    sLogConnectCause("link module", router_serial);
    return err;
  }
  aError_ClearLastCause();
  err = device.connectThroughLinkModule(&router);
  if (err != aErrNone) {
    display.message(ERROR, "Failed to connect to module [%s]", SerialText(serial).c_str());
    sLogConnectCause("module", serial);
  }
  return err;
}

bool Updater::Transfer_Update(Module& device, BirdFile& image, uint32_t serial,
                              const std::string& record, bool routed, bool override) {
  const uint64_t t0 = aTime_GetMSTicks();
  if (!override && !_validate_birdfile(display, image, device, serial)) {
    display.message(ERROR, "Birdfile failed validation");
    return false;
  }
  const uint32_t running = _get_build_number(device);
  if (running != 0 && running == image.GetBuild())
    display.message(INFO, "Device %s already runs build %u; updating anyway",
                    SerialText(serial).c_str(), running);

  linkSpec reached{};
  device.getLinkSpecifier(&reached);
  aErr err = aErrNone;
  {
    // From the first loader request on, a signal stops the transfer cleanly
    // and is reported instead of killing the tool mid-block.
    DevicePhase phase;
    ClearInterruption();
    err = _transfer_loader(display, device, image);

    // A loader that restarts the device's interface makes it enumerate anew;
    // the link drops a moment after LOAD was answered. A drop seen already
    // is followed at once. One that comes a little later is not waited
    // for: the firmware phase's first requests meet it, and then the device
    // is followed and the firmware phase starts over.
    const uint64_t loaded = aTime_GetMSTicks();
    bool followed = false;
    if (err == aErrNone && !device.isConnected()) {
      _follow_reenumeration(device, reached, serial);
      followed = true;
    }
    if (err == aErrNone && !Interrupted())
      err = _transfer_firmware(display, device, image, routed, uei_bytes_load);
    if (err != aErrNone && err != aErrCancel && !followed && !Interrupted() &&
        !device.isConnected() && aTime_GetMSTicks() - loaded < LOADER_DROP_WINDOW_MS) {
      Log::log(DEBUG_Updater, "The link dropped after LOAD (%d); following the device\n", err);
      _follow_reenumeration(device, reached, serial);
      if (!Interrupted()) err = _transfer_firmware(display, device, image, routed, uei_bytes_load);
    }
    if (Interrupted() || err == aErrCancel) {
      Log::log(DEBUG_Updater, "Update interrupted by signal %d (last result %d)\n",
               InterruptionSignal(), err);
      sReportInterruption(display, serial);
      ClearInterruption();
      return false;
    }
  }
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  _record_transfer(serial, record);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  display.message(INFO, "Update time: %.4f sec", (aTime_GetMSTicks() - t0) / 1000.0);
  if (!routed) _confirm_update(device, reached, serial, image.GetBuild());
  return true;
}

void Updater::_follow_reenumeration(Module& device, const linkSpec& reached, uint32_t serial) {
  device.disconnect();
  for (int attempt = 1; attempt <= ENUMERATION_ATTEMPTS && !Interrupted(); ++attempt) {
    if (attempt % ENUMERATION_REFRESH_EVERY == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Quillomat_libusb_exit();
    }
    if (sReconnect(device, reached, serial) == aErrNone && device.isConnected()) break;
    aTime_MSSleep(ENUMERATION_DELAY_MS);
  }
}

void Updater::_record_transfer(uint32_t serial, const std::string& record) {
  // The device already runs the new firmware: a store that can't record it
  // is reported, but does not make the update a failure.
  std::string cause;
  try {
    UpdaterStore store(store_path);
    UpdaterStoreItem item;
    if (!store.FindDevice(serial, &item)) item = store.AddDevice(serial);
    item.settings.Add("LATEST_TRANSFER", record);
    item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText());
    if (item.settings.Save(nullptr) != aErrNone)
      cause = "cannot write " + item.settings.filename + ": " + std::strerror(errno);
  } catch (const std::runtime_error& error) {
    cause = error.what();
  }
  if (!cause.empty()) {
    Log::log(DEBUG_Updater, "Could not record the transfer: %s\n", cause.c_str());
    display.message(ERROR,
                    "The device %s was updated, but the store could not record the transfer (%s)",
                    SerialText(serial).c_str(), cause.c_str());
  }
}

void Updater::_confirm_update(Module& device, const linkSpec& reached, uint32_t serial,
                              uint32_t expected) {
  device.disconnect();
  const uint64_t deadline = aTime_GetMSTicks() + CONFIRM_WAIT_MS;
  const uint32_t pause =
      sOnLoopback(reached) || reached.type == USB ? CONFIRM_QUICK_POLL_MS : CONFIRM_POLL_MS;
  sAwaitReturn(reached);
  bool back = false;
  while (!back && aTime_GetMSTicks() < deadline) {
    back = sReconnect(device, reached, serial) == aErrNone && device.isConnected();
    if (!back) aTime_MSSleep(pause);
  }
  if (!back) {
    display.message(INFO,
                    "Warning: device %s was not seen again within %u s; its new firmware is not "
                    "confirmed",
                    SerialText(serial).c_str(), static_cast<unsigned>(CONFIRM_WAIT_MS / 1000));
    return;
  }
  DeviceInfo info;
  const uint32_t build = _get_build_number(device);
  const aErr err = _get_version(device, info);
  device.disconnect();
  if (err != aErrNone || build == 0) {
    display.message(INFO, "Warning: device %s is back but did not report its firmware [%d]",
                    SerialText(serial).c_str(), err);
    return;
  }
  display.message(INFO, "Device %s now runs %u.%u.%u (build %u)", SerialText(serial).c_str(),
                  info.major, info.minor, static_cast<unsigned>(info.patch), build);
  if (expected != 0 && build != expected)
    display.message(INFO, "Warning: device %s runs build %u, the image was build %u",
                    SerialText(serial).c_str(), build, expected);
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string file,
                              uint8_t module_address, uint32_t router_serial, bool override) {
  if (serial == 0) {
    display.message(ERROR, "Update command must specify the specific device");
    return false;
  }
  BirdFile image;
  std::string record;
  if (!Prepare_Update_Image(serial, build, file, image, record)) return false;
  Module device(module_address, 0);
  if (Connect_Update_Device(device, serial, module_address, router_serial) != aErrNone) return false;
  return Transfer_Update(device, image, serial, record, router_serial != 0, override);
}
