/* The broker client stream: a DEALER to the broker's frontend owned by a
 * relay thread, and two in-process pipes between the relay and the link's
 * threads (the output thread writes to one, the input thread reads the
 * other). */
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>

#include <cstdio>
#include <new>

#include "aDefs.h"
#include "aZmq.h"

namespace {

constexpr uint16_t kCheck = 0x4352;
/* A read waits this long for a frame; short, so that stopping the link
 * (whose input thread sits in the read) is quick. */
constexpr int kReadWaitMs = 100;
constexpr int kRelayWaitMs = 1000;
constexpr int kSendTries = 100;

struct ClientStream {
  uint16_t check = kCheck;
  zsock_t* broker = nullptr;    /* relay's; handed over when the actor starts */
  zsock_t* writeSide = nullptr; /* link output thread's */
  zsock_t* relayOut = nullptr;  /* relay's */
  zsock_t* readSide = nullptr;  /* link input thread's */
  zsock_t* relayIn = nullptr;   /* relay's */
  aZmqWorker relay;
  zpoller_t* readPoller = nullptr;
  zframe_t* frame = nullptr; /* being read */
  size_t position = 0;

  ~ClientStream() {
    relay.stop(); /* first: it uses the relay sockets */
    zpoller_destroy(&readPoller);
    zframe_destroy(&frame);
    zsock_destroy(&broker);
    zsock_destroy(&writeSide);
    zsock_destroy(&relayOut);
    zsock_destroy(&readSide);
    zsock_destroy(&relayIn);
    check = 0;
  }
};

/* Moves frames between the broker and the two pipes until told to stop. */
void sRelay(zsock_t* pipe, void* argument) {
  ClientStream* client = static_cast<ClientStream*>(argument);
  zpoller_t* poller = zpoller_new(pipe, client->broker, client->relayOut, nullptr);
  zsock_signal(pipe, 0);
  while (poller) {
    void* which = zpoller_wait(poller, kRelayWaitMs);
    if (which == pipe || zpoller_terminated(poller)) break;
    if (which == client->broker) {
      zframe_t* frame = zframe_recv(client->broker);
      if (frame && !aZmq_SendRetrying(&frame, zsock_resolve(client->relayIn), kSendTries)) {
        aDefs_DebugPrintf(aDEBUG_CLIENT, "Client send error Frontend->incomming: %d\n",
                          zmq_errno());
      }
    } else if (which == client->relayOut) {
      zframe_t* frame = zframe_recv(client->relayOut);
      /* Never block here: a broker that went away must not stall the stop. */
      if (frame && !aZmq_SendRetrying(&frame, zsock_resolve(client->broker), kSendTries)) {
        aDefs_DebugPrintf(aDEBUG_CLIENT, "Client send error Frontend->client: %d\n",
                          zmq_errno());
      }
    }
  }
  zpoller_destroy(&poller);
  aDefs_DebugPrintf(aDEBUG_CLIENT, "Client task exit\n");
}

ClientStream* sValid(void* reference) {
  ClientStream* client = static_cast<ClientStream*>(reference);
  return client && client->check == kCheck && client->broker ? client : nullptr;
}

aErr sGet(uint8_t* byte, void* reference) {
  ClientStream* client = sValid(reference);
  if (!client || !byte) return aErrParam;
  if (!client->frame) {
    void* which = zpoller_wait(client->readPoller, kReadWaitMs);
    if (!which) return zpoller_terminated(client->readPoller) ? aErrIO : aErrNotReady;
    if (which != client->readSide) return aErrUnknown;
    client->frame = zframe_recv(client->readSide);
    if (!client->frame) return aErrIO;
    client->position = 0;
  }
  size_t size = zframe_size(client->frame);
  if (client->position >= size) {
    zframe_destroy(&client->frame); /* an empty frame holds no bytes */
    return aErrNotReady;
  }
  *byte = zframe_data(client->frame)[client->position++];
  if (client->position >= size) zframe_destroy(&client->frame);
  return aErrNone;
}

aErr sPut(const uint8_t*, void*) { return aErrUnimplemented; }

aErr sWrite(const uint8_t* data, size_t length, void* reference) {
  ClientStream* client = sValid(reference);
  if (!client) return aErrParam;
  zframe_t* frame = zframe_new(data, length);
  /* A lost frame surfaces as the caller's reply time-out. */
  if (frame && !aZmq_SendRetrying(&frame, zsock_resolve(client->writeSide), kSendTries)) {
    aDefs_DebugPrintf(aDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n",
                      zmq_errno());
  }
  return aErrNone;
}

aErr sDelete(void* reference) {
  ClientStream* client = sValid(reference);
  if (!client) return aErrIO;
  aDefs_DebugPrintf(aDEBUG_CLIENT, "Client delete: start\n");
  delete client;
  aDefs_DebugPrintf(aDEBUG_CLIENT, "Client delete: end\n");
  return aErrNone;
}

}  // namespace

extern "C" {

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  aZmq_Prepare();
  ClientStream* client = new (std::nothrow) ClientStream;
  if (!client) return aErrMemory;
  client->writeSide = zsys_create_pipe(&client->relayOut);
  client->readSide = zsys_create_pipe(&client->relayIn);
  client->broker = zsock_new(ZMQ_DEALER);
  if (!client->writeSide || !client->readSide || !client->broker) {
    delete client;
    return aErrMemory;
  }
  char text[INET_ADDRSTRLEN] = "";
  in_addr value{address};
  inet_ntop(AF_INET, &value, text, sizeof text);
  aDefs_DebugPrintf(aDEBUG_CLIENT, "aStream_CreateClient address: %s\n", text);
  int rc = zsock_connect(client->broker, "tcp://%s:%u", text, (unsigned)port);
  if (rc != 0) {
    aDefs_DebugPrintf(aDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
    delete client;
    return aErrConnection;
  }
  aDefs_DebugPrintf(aDEBUG_CLIENT, "Client connected to port: %d - rc: %d\n", (int)port, rc);
  client->readPoller = zpoller_new(client->readSide, nullptr);
  if (!client->readPoller || !client->relay.start(sRelay, client)) {
    delete client;
    return aErrMemory;
  }
  *stream = aStream_Create(sGet, sPut, sWrite, sDelete, client);
  if (!*stream) {
    delete client;
    return aErrResource;
  }
  return aErrNone;
}

}  /* extern "C" */
