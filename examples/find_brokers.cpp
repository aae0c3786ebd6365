// quillomat-find-brokers: lists the brokers that network discovery finds and
// reads one served device's serial number, model and firmware version
// through its broker.
//
//   quillomat-find-brokers [-i ADDRESS] [SERIAL]
//
// Without -i (or with 127.0.0.1) the brokers of this host are probed; with
// the address of a network interface, brokers on that network answer a UDP
// beacon. SERIAL picks the device to read; the first found otherwise.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Module.h"
#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

using namespace Ostrevan::Quillomat;

namespace {

bool sCollect(const linkSpec* found, bool* counted, void* reference) {
  static_cast<std::vector<linkSpec>*>(reference)->push_back(*found);
  *counted = true;
  return true;
}

std::string sAddress(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr value{address};
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t networkInterface = aEtherConfig::loopbackInterface();
  int option;
  while ((option = getopt(argc, argv, "i:")) != -1) {
    in_addr address{};
    if (option != 'i' || inet_pton(AF_INET, optarg, &address) != 1) {
      std::fprintf(stderr, "usage: quillomat-find-brokers [-i ADDRESS] [SERIAL]\n");
      return 2;
    }
    networkInterface = address.s_addr;
  }
  uint32_t wanted = optind < argc ? (uint32_t)std::strtoul(argv[optind], nullptr, 16) : 0;

  std::vector<linkSpec> found;
  aDiscovery_EnumerateModules(AETHER, sCollect, &found, networkInterface);
  const linkSpec* chosen = nullptr;
  for (const linkSpec& specifier : found) {
    std::printf("broker %08X at %s:%u type %d module %u model %u\n", specifier.serial_num,
                sAddress(specifier.t.ip.ip_address).c_str(), (unsigned)specifier.t.ip.ip_port,
                (int)specifier.type, (unsigned)specifier.module, (unsigned)specifier.model);
    if (!chosen && (wanted == 0 || specifier.serial_num == wanted)) chosen = &specifier;
  }
  if (!chosen) {
    std::fprintf(stderr, "quillomat-find-brokers: no broker found\n");
    return 1;
  }

  aEtherConfig config;
  config.enabled = true;  // reach the device through its broker
  config.fallback = false;
  config.networkInterface = networkInterface;
  Module module(0, 0);
  aErr err = module.setConfig(config);
  if (err == aErrNone) err = module.connectFromSpec(*chosen);
  SystemClass system;
  system.init(&module, 0);
  uint32_t serial = 0;
  uint8_t model = 0;
  uint32_t version = 0;
  if (err == aErrNone) err = system.getSerialNumber(&serial);
  if (err == aErrNone) err = system.getModel(&model);
  if (err == aErrNone) err = system.getVersion(&version);
  module.disconnect();
  if (err != aErrNone) {
    std::fprintf(stderr, "quillomat-find-brokers: cannot read %08X through its broker: %s\n",
                 chosen->serial_num, aError_GetErrorText(err));
    return 1;
  }
  char versionText[32] = "";
  aVersion_ParseString(version, versionText, sizeof versionText);
  const char* name = aDefs_GetModelName(model);
  std::printf("device %08X model %u (%s) version %s\n", serial, (unsigned)model,
              name ? name : "unknown", versionText);
  return 0;
}
