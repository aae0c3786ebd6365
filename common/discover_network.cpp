/* Finding brokers: the multicast probe of this host's broker slots, UDP
 * beacons on one network, and the host's IPv4 interface list. */
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <vector>

#include "aDefs.h"
#include "aMulticast.h"
#include "aZmq.h"
#include "discover.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu; /* 127.0.0.1, network order */
// The host's interfaces are read into a fixed array of this size; any beyond it are not listed.
constexpr uint32_t kMaxInterfaces = 50;
// The beacon listen makes at most 22 receives of up to 100 ms each, about 2.2 s; each message
// received uses up a pass, so a busy network ends it sooner.
constexpr int kBeaconPasses = 22;
constexpr int kBeaconWaitMs = 100;

/* One enumeration: the callback, its count and the specifiers already reported. */
class Reporter {
 public:
  Reporter(aDiscoveryModuleFoundProc callback, void* reference)
      : callback_(callback), reference_(reference) {}

  bool stopped() const { return stopped_; }
  uint8_t count() const { return count_; }

  /* Reports a specifier unless the same broker was reported before. */
  void report(const linkSpec& specifier) {
    // Two specifiers are the same broker when serial number, address, port and type all agree; a
    // broker heard more than once is reported only the first time.
    for (const linkSpec& seen : seen_) {
      if (seen.serial_num == specifier.serial_num && seen.t.ip.ip_address == specifier.t.ip.ip_address &&
          seen.t.ip.ip_port == specifier.t.ip.ip_port && seen.type == specifier.type) {
        return;
      }
    }
    seen_.push_back(specifier);
    bool counted = false;
    bool more = callback_(&specifier, &counted, reference_);
    // The callback decides whether a device counts; the count stops at 255 instead of wrapping to
    // 0.
    if (counted && count_ < UINT8_MAX) count_++;
    // Both search loops test stopped() before each slot or pass, so a false from the callback ends
    // the enumeration early.
    if (!more) stopped_ = true;
  }

 private:
  aDiscoveryModuleFoundProc callback_;
  void* reference_;
  std::vector<linkSpec> seen_;
  uint8_t count_ = 0;
  bool stopped_ = false;
};

uint32_t sGroup() {
  in_addr group{};
  inet_pton(AF_INET, aDISCOVERY_MULTICAST_GROUP, &group);
  return group.s_addr;
}

/* Asks the broker holding `slot` for its specifier. */
void sProbeSlot(int slot, bool localMode, Reporter& reporter) {
  // Slot 5, for example, is asked on port 9855 and answers on port 9955.
  const uint16_t port = (uint16_t)(aDISCOVERY_MULTICAST_PORT + slot);
  // A listener that can be made on the slot's own port is taken to mean no broker holds the slot;
  // it is released at once and the slot skipped.
  aMulticast* free = aMulticast_Create(kLoopback, sGroup(), port, false);
  if (free) {
    aMulticast_Destroy(&free); /* nobody holds the slot */
    return;
  }
  aMulticast* answers =
      aMulticast_Create(kLoopback, sGroup(), (uint16_t)(aDISCOVERY_MULTICAST_REPLY_PORT + slot),
                        false);
  aMulticast* request = aMulticast_Create(kLoopback, sGroup(), port, true);
  if (answers && request) {
    // The request is the magic 0xABCDDCBA, least significant byte first.
    const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    aMulticast_Send(request, magic, sizeof magic);
    // One byte larger than a record, so an oversized reply reads as more than 128 bytes and is
    // refused instead of passing as a truncated record.
    uint8_t buffer[aLINKSPEC_SIZE + 1];
    int got = aMulticast_Receive(answers, buffer, sizeof buffer);
    if (got == aLINKSPEC_SIZE) {
      linkSpec specifier;
      std::memcpy(&specifier, buffer, sizeof specifier);
      aDefs_DebugPrintf(aDEBUG_DISCOVERY,
                        "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - "
                        "Type: %d\n",
                        specifier.serial_num, (int)specifier.t.ip.ip_port, (int)specifier.module, (int)specifier.type);
      // In local mode only brokers that report the loopback address are kept.
      if (localMode && specifier.t.ip.ip_address != kLoopback) {
        aDefs_DebugPrintf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(2)\n");
      } else {
        reporter.report(specifier);
      }
    } else if (got >= 0) {
      aDefs_DebugPrintf(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", got);
    }
  }
  aMulticast_Destroy(&answers);
  aMulticast_Destroy(&request);
}

void sFindMulticast(bool localMode, Reporter& reporter) {
  for (int slot = 0; slot < aDISCOVERY_MULTICAST_SLOTS && !reporter.stopped(); slot++) {
    sProbeSlot(slot, localMode, reporter);
  }
}

/* Publishes the discovery beacon and collects the specifiers brokers publish in
 * answer. The caller holds the beacon interface guard. */
void sFindBeacon(bool localMode, Reporter& reporter) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (!beacon) return;
  // zbeacon answers CONFIGURE with the address of the interface it will use, empty when it has
  // none; without one nothing is published or heard.
  zsock_send(beacon, "si", "CONFIGURE", aDISCOVERY_BEACON_PORT);
  char* hostname = zstr_recv(beacon);
  aDefs_DebugPrintf(aDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
                    hostname ? hostname : "", aDISCOVERY_BEACON_PORT);
  uint32_t host = 0;
  if (hostname && *hostname) {
    inet_pton(AF_INET, hostname, &host);
    // The client's beacon is repeated every 100 ms, and the empty subscription accepts every
    // beacon heard on the port.
    zsock_send(beacon, "sbi", "PUBLISH", aDISCOVERY_BEACON, (size_t)aDISCOVERY_BEACON_SIZE,
               kBeaconWaitMs);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", (size_t)0);
    zsock_set_rcvtimeo(beacon, kBeaconWaitMs);
    for (int pass = 0; pass < kBeaconPasses && !reporter.stopped(); pass++) {
      char* sender = zstr_recv(beacon);
      if (!sender) continue; /* nothing within 100 ms */
      zframe_t* content = zframe_recv(beacon);
      // Only 128-byte contents are taken as specifiers; anything else, such as a 20-byte discovery
      // beacon, is dropped.
      if (content && zframe_size(content) == aLINKSPEC_SIZE) {
        linkSpec specifier;
        std::memcpy(&specifier, zframe_data(content), sizeof specifier);
        aDefs_DebugPrintf(aDEBUG_DISCOVERY,
                          "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - "
                          "Type: %d - Model: %d\n",
                          specifier.serial_num, (int)specifier.t.ip.ip_port, (int)specifier.module,
                          (int)specifier.type, (int)specifier.model);
        // In local mode a broker may report either the loopback address or this host's own
        // address.
        if (localMode && specifier.t.ip.ip_address != kLoopback && specifier.t.ip.ip_address != host) {
          aDefs_DebugPrintf(aDEBUG_DISCOVERY, "We are in local mode, ignoring(1)\n");
        } else {
          reporter.report(specifier);
        }
      }
      zframe_destroy(&content);
      zstr_free(&sender);
    }
    aDefs_DebugPrintf(aDEBUG_DISCOVERY, "Done with discovery\n");
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zstr_free(&hostname);
  zactor_destroy(&beacon);
}

}  // namespace

extern "C" {

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (!addresses || capacity == 0) return 0;
  aZmq_Prepare();
  uint32_t count = 0;
  ziflist_t* interfaces = ziflist_new();
  if (!interfaces) return 0;
  // inet_pton refuses any address that is not dotted IPv4, so such interfaces are skipped; the
  // loop also stops once capacity is filled.
  for (const char* name = ziflist_first(interfaces); name && count < capacity;
       name = ziflist_next(interfaces)) {
    in_addr parsed;
    if (inet_pton(AF_INET, ziflist_address(interfaces), &parsed) == 1) {
      addresses[count++] = parsed.s_addr;
      aDefs_DebugPrintf(aDEBUG_DISCOVERY, "Interface Found: %d\n", (int)parsed.s_addr);
    }
  }
  ziflist_destroy(&interfaces);
  aDefs_DebugPrintf(aDEBUG_DISCOVERY, "aDiscovery_GetIPv4Interfaces count: %d\n", (int)count);
  return count;
}

uint32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, uint32_t size) {
  if (!text || size < INET_ADDRSTRLEN) return 0;
  in_addr value{address};
  if (!inet_ntop(AF_INET, &value, text, size)) return 0;
  return (uint32_t)std::strlen(text);
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* reference,
                                           uint32_t networkInterface) {
  if (!callback) return 0;
  aZmq_Prepare();
  Reporter reporter(callback, reference);
  const bool local = networkInterface == 0 || networkInterface == kLoopback;
  uint32_t interfaces[kMaxInterfaces];
  uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  aDefs_DebugPrintf(aDEBUG_DISCOVERY, "aDiscovery_Enumerate_aEtherModules found count: %d\n",
                    (int)found);
  if (local || found == 0) {
    sFindMulticast(true, reporter);
    return reporter.count();
  }
  char text[INET_ADDRSTRLEN];
  if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
  aDefs_DebugPrintf(aDEBUG_DISCOVERY, "New Interface: %s\n", text);
  // Points the beacon library at the chosen interface and takes the guard sFindBeacon needs; the
  // earlier setting is restored and the guard released after the listen, and failing to take it
  // ends the enumeration with 0.
  if (!zBeaconInterface_backupSetAndLock(text)) return 0;
  sFindBeacon(false, reporter);
  zBeaconInterface_restoreAndUnlock();
  return reporter.count();
}

}  /* extern "C" */
