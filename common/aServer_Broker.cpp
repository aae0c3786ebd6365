/* The broker worker: takes client requests from the frontend, keeps byte
 * blocks together, hands requests to the sync worker, routes replies back
 * and fans stream samples out; in beacon mode it also answers discovery
 * beacons. Everything here runs on the broker worker's thread. */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "aDefs.h"
#include "aLinkManagerInternal.h"
#include "aServerInternal.h"
#include "aUEI.h"

namespace {

constexpr int kPollMs = 1000;
constexpr int kPublishMs = 2000;
constexpr int kPublishIntervalMs = 100;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamEnableSize = 7;

using Identity = std::string;

/* A byte-block set being collected for one client. */
struct Pool {
  int ttl = aSERVER_POOL_TTL;
  int64_t opened = 0;
  uint8_t sequence = 0;
  std::vector<zframe_t*> frames;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (zframe_t*& frame : frames) zframe_destroy(&frame);
  }
};

class Broker {
 public:
  Broker(aServer* server, zsock_t* pipe) : server_(server), pipe_(pipe) {}

  void run();

 private:
  void onFrontend();
  void onRequest(const Identity& identity, zframe_t* frame);
  bool pooled(const Identity& identity, zframe_t* frame, const aPacket* packet);
  void ageAll(bool message);
  void toDevice(const Identity& identity, std::vector<zframe_t*>& frames);
  void onReplies();
  void onStream();
  void onBeacon();
  bool sendTo(const Identity& identity, zframe_t* frame);
  void forget(const Identity& identity);

  aServer* server_;
  zsock_t* pipe_;
  std::map<Identity, Pool> pools_;
  std::vector<Identity> streaming_;
  bool publishing_ = false;
  int64_t publishStart_ = 0;
};

void Broker::run() {
  zpoller_t* poller = zpoller_new(pipe_, server_->syncBroker, server_->frontend,
                                  server_->streamBroker, nullptr);
  if (poller && server_->beaconMode) zpoller_add(poller, server_->beacon);
  zsock_signal(pipe_, 0);
  while (poller) {
    void* which = zpoller_wait(poller, kPollMs);
    if (zpoller_terminated(poller)) break;
    if (which == pipe_) {
      char* command = zstr_recv(pipe_);
      bool flush = command && std::strcmp(command, aSERVER_CMD_FLUSH) == 0;
      zstr_free(&command);
      if (!flush) break;
      aDefs_DebugPrintf(aDEBUG_SERVER, "Flushing FIFO\n");
      pools_.clear();
    } else if (which == server_->frontend) {
      ageAll(true);
      onFrontend();
    } else if (which == server_->syncBroker) {
      onReplies();
    } else if (which == server_->streamBroker) {
      onStream();
    } else if (server_->beaconMode && which == server_->beacon) {
      onBeacon();
    }
    ageAll(false);
    server_->streamingClients = (uint32_t)streaming_.size();
    server_->openBlocks = (uint32_t)pools_.size();
    if (publishing_ && zclock_mono() - publishStart_ > kPublishMs) {
      if (server_->beacon) zstr_sendx(server_->beacon, "SILENCE", nullptr);
      publishing_ = false;
      aDefs_DebugPrintf(aDEBUG_SERVER, "Beacon silenced\n");
    }
  }
  zpoller_destroy(&poller);
}

/* One client message: its identity, then packet frames. */
void Broker::onFrontend() {
  zmsg_t* message = zmsg_recv(server_->frontend);
  if (!message) return;
  zframe_t* idFrame = zmsg_pop(message);
  if (idFrame) {
    Identity identity(reinterpret_cast<const char*>(zframe_data(idFrame)), zframe_size(idFrame));
    for (zframe_t* frame = zmsg_pop(message); frame; frame = zmsg_pop(message)) {
      onRequest(identity, frame);
      zframe_destroy(&frame);
    }
  }
  zframe_destroy(&idFrame);
  zmsg_destroy(&message);
}

void Broker::onRequest(const Identity& identity, zframe_t* frame) {
  aPacket* packet = aServer_PacketFromFrame(zframe_data(frame), zframe_size(frame));
  if (!packet) {
    /* Not a packet: it never reaches the device. */
    aDefs_DebugPrintf(aDEBUG_SERVER, "Bad content packet: dSize: %d\n", (int)zframe_size(frame));
    return;
  }
  if (packet->dataSize == kStreamEnableSize && packet->data[0] == kStreamCommand) {
    if (packet->data[1] == kStreamEnable) {
      bool known = false;
      for (const Identity& id : streaming_) known = known || id == identity;
      if (!known) {
        streaming_.push_back(identity);
        aDefs_DebugPrintf(aDEBUG_SERVER, "Added stream entry\n");
      }
    } else if ((packet->data[1] & 0x80) && (packet->data[1] & 0x3F) == 1) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "unknown stream enable: %d\n", (int)packet->data[1]);
    }
  }
  if (aUEI_isUEIPayload(packet) && pooled(identity, frame, packet)) {
    aPacket_Destroy(&packet);
    return;
  }
  if (packet->address == aLINK_ROUTE_ADDRESS && packet->dataSize == 1) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
  } else {
    std::vector<zframe_t*> frames{zframe_dup(frame)};
    toDevice(identity, frames);
  }
  aPacket_Destroy(&packet);
}

/* Byte-block sets: the first full packet with the continue bit and sequence
 * 0 opens a pool; packets with the next sequence join it; the one without
 * the continue bit closes it and the whole set goes to the device at once.
 * True when the packet was taken (or dropped) here. */
bool Broker::pooled(const Identity& identity, zframe_t* frame, const aPacket* packet) {
  auto found = pools_.find(identity);
  const uint8_t sequence = aUEI_getBytesSequence(packet);
  const bool continues = aUEI_getBytesContinue(packet);
  if (found == pools_.end()) {
    if (packet->dataSize != aPACKET_MAX_DATA || !continues || sequence != 0) return false;
    Pool& pool = pools_[identity];
    pool.opened = zclock_mono();
    pool.frames.push_back(zframe_dup(frame));
    return true;
  }
  Pool& pool = found->second;
  if (sequence != (uint8_t)((pool.sequence + 1) & aUEI_BLOCK_SEQUENCE)) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
    return true;
  }
  pool.frames.push_back(zframe_dup(frame));
  if (aUEI_getBytesFullPacket(packet) && continues) {
    pool.sequence = sequence;
    return true;
  }
  std::vector<zframe_t*> frames;
  frames.swap(pool.frames);
  pools_.erase(found);
  toDevice(identity, frames);
  return true;
}

/* Every frontend message ages the pools; a set whose client went quiet is
 * dropped after a number of messages or a time, whichever comes first. */
void Broker::ageAll(bool message) {
  const int64_t now = zclock_mono();
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (message) it->second.ttl--;
    if (it->second.ttl < 0 || now - it->second.opened > aSERVER_POOL_AGE_MS) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
      it = pools_.erase(it);
    } else {
      ++it;
    }
  }
}

/* One request (one packet or a whole byte-block set) to the sync worker,
 * with the client's identity in front so the replies find their way back. */
void Broker::toDevice(const Identity& identity, std::vector<zframe_t*>& frames) {
  zmsg_t* message = zmsg_new();
  zmsg_addmem(message, identity.data(), identity.size());
  for (zframe_t*& frame : frames) zmsg_append(message, &frame);
  frames.clear();
  if (zmsg_send(&message, server_->syncBroker) != 0) {
    aDefs_DebugPrintf(aDEBUG_SERVER, "failed to send sync message\n");
  }
  zmsg_destroy(&message);
}

void Broker::onReplies() {
  zmsg_t* reply = zmsg_recv(server_->syncBroker);
  if (!reply) return;
  zframe_t* idFrame = zmsg_pop(reply);
  if (idFrame) {
    Identity identity(reinterpret_cast<const char*>(zframe_data(idFrame)), zframe_size(idFrame));
    for (zframe_t* frame = zmsg_pop(reply); frame; frame = zmsg_pop(reply)) {
      bool sent = sendTo(identity, frame);
      zframe_destroy(&frame);
      if (!sent) {
        aDefs_DebugPrintf(aDEBUG_SERVER, "Failed to send packet out!\n");
        break;
      }
    }
  }
  zframe_destroy(&idFrame);
  zmsg_destroy(&reply);
}

void Broker::onStream() {
  zframe_t* batch = zframe_recv(server_->streamBroker);
  if (!batch) return;
  std::vector<Identity> clients = streaming_;
  for (const Identity& identity : clients) sendTo(identity, batch);
  zframe_destroy(&batch);
}

/* Identity and frame to one client without blocking. A client that is gone
 * is forgotten; one that is merely slow loses this frame. */
bool Broker::sendTo(const Identity& identity, zframe_t* frame) {
  void* socket = zsock_resolve(server_->frontend);
  int rc = zmq_send(socket, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
  if (rc < 0) {
    if (zmq_errno() == EHOSTUNREACH) forget(identity);
    return false;
  }
  rc = zmq_send(socket, zframe_data(frame), zframe_size(frame), ZMQ_DONTWAIT);
  return rc >= 0;
}

void Broker::forget(const Identity& identity) {
  pools_.erase(identity);
  for (auto it = streaming_.begin(); it != streaming_.end();) {
    it = *it == identity ? streaming_.erase(it) : it + 1;
  }
}

/* A discovery beacon: publish the network specifier for a while, unless this
 * broker may not be found. */
void Broker::onBeacon() {
  char* sender = zstr_recv(server_->beacon);
  zframe_t* content = sender ? zframe_recv(server_->beacon) : nullptr;
  bool discovery = content && zframe_size(content) >= aDISCOVERY_BEACON_SIZE &&
                   std::memcmp(zframe_data(content), aDISCOVERY_BEACON,
                               aDISCOVERY_BEACON_SIZE) == 0;
  if (discovery && !publishing_) {
    if (server_->model == 0) {
      aDefs_DebugPrintf(aDEBUG_SERVER, "Discovery not allowed (beacon), model not set.\n");
    } else {
      linkSpec specifier;
      _aServer_NetworkSpec(server_, &specifier);
      zsock_send(server_->beacon, "sbi", "PUBLISH", reinterpret_cast<const char*>(&specifier),
                 sizeof specifier, kPublishIntervalMs);
      publishing_ = true;
      publishStart_ = zclock_mono();
    }
  }
  zframe_destroy(&content);
  zstr_free(&sender);
}

}  // namespace

void _aServer_BrokerWorker(zsock_t* pipe, void* server) {
  Broker broker(static_cast<aServer*>(server), pipe);
  broker.run();
}
