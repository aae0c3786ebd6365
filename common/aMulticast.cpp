/* Multicast endpoints over plain UDP sockets. */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "aDefs.h"

// Each endpoint owns its socket, which only aMulticast_Destroy closes. The sender flag decides
// whether Send or Receive accepts the endpoint. The group is filled in by sResolve and is used as
// the sendto destination.
struct aMulticast {
  int fd;
  bool sender;
  sockaddr_in group; /* destination of a sender */
};

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu; /* 127.0.0.1, network order */

// Returns true when setsockopt succeeds. On failure it logs the label and errno and returns false,
// so callers can chain options with && and stop at the first one that fails.
bool sOption(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
  if (setsockopt(fd, level, name, value, size) == 0) return true;
  aDefs_DebugPrintf(aDEBUG_MULTICAST, "%s %d - %d\n", what, -1, errno);
  return false;
}

/* The group as a UDP address through getaddrinfo, as any other name would be
 * resolved; only IPv4 is supported. */
bool sResolve(uint32_t groupAddress, uint16_t port, sockaddr_in* out) {
  char host[INET_ADDRSTRLEN];
  // Eight bytes hold the longest port text, "65535", plus its terminator.
  char service[8];
  in_addr group{groupAddress};
  // The group is turned into dotted text first, so getaddrinfo with AI_NUMERICHOST only parses it
  // and never asks a name server.
  if (!inet_ntop(AF_INET, &group, host, sizeof host)) return false;
  std::snprintf(service, sizeof service, "%u", (unsigned)port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0 || !found) return false;
  // The family and length checks make sure that copying sizeof(sockaddr_in) bytes stays within
  // ai_addr.
  bool ok = found->ai_family == AF_INET && found->ai_addrlen == sizeof(sockaddr_in);
  if (ok) {
    std::memcpy(out, found->ai_addr, sizeof(sockaddr_in));
  } else {
    aDefs_DebugPrintf(aDEBUG_MULTICAST,
                      "Attempting to join multicast group for invalid address family!\n");
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

extern "C" {

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool sender) {
  // A zero interface becomes loopback, so both the membership and the send interface below use
  // 127.0.0.1.
  if (interfaceAddress == 0) interfaceAddress = kLoopback;
  sockaddr_in group{};
  if (!sResolve(groupAddress, port, &group)) return nullptr;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return nullptr;
  /* No address reuse: while one broker holds a slot's port, a second
   * receiver cannot bind it, which is how probes find occupied slots. */
  int off = 0;
  bool ok = sOption(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off, "SO_REUSEADDR");
  // Only receivers bind, to any address at the group's port. Senders stay unbound and get an
  // ephemeral port on their first sendto.
  if (ok && !sender) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      aDefs_DebugPrintf(aDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
      ok = false;
    }
  }
  ip_mreq membership{};
  membership.imr_multiaddr = group.sin_addr;
  membership.imr_interface.s_addr = interfaceAddress;
  in_addr sendInterface{interfaceAddress};
  unsigned char ttl = 1;
  unsigned char loop = 1;
  timeval timeout{1, 0};
  // The chain stops at the first failed option, and senders join the group as well. A TTL of 1
  // keeps datagrams on the local link, and loopback delivers this host's own sends to its
  // receivers. The 1 s receive time-out makes recv fail with EAGAIN instead of blocking.
  ok = ok &&
       sOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership,
               "_joinMulticastGroup") &&
       sOption(fd, IPPROTO_IP, IP_MULTICAST_IF, &sendInterface, sizeof sendInterface,
               "_setSendInterface") &&
       sOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl, "_setMulticastTtl") &&
       sOption(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout, "_setReceiveTimeout") &&
       sOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop, "_setMulticastLoopBack");
  // The socket is closed when an option fails or allocation fails; otherwise the endpoint takes it
  // over.
  aMulticast* endpoint = ok ? new (std::nothrow) aMulticast{fd, sender, group} : nullptr;
  if (!endpoint) close(fd);
  return endpoint;
}

int aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length) {
  if (!endpoint) return -2;
  if (!endpoint->sender) return -3;
  ssize_t sent = sendto(endpoint->fd, data, length, 0,
                        reinterpret_cast<const sockaddr*>(&endpoint->group),
                        sizeof endpoint->group);
  return sent < 0 ? -1 : (int)sent;
}

int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size) {
  if (!endpoint) return -2;
  if (endpoint->sender) return -3;
  ssize_t got;
  // Only EINTR is retried. A time-out comes back as -1, like any other failure. A datagram longer
  // than size is cut to size.
  do {
    got = recv(endpoint->fd, buffer, size, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : (int)got;
}

int aMulticast_Descriptor(const aMulticast* endpoint) { return endpoint ? endpoint->fd : -1; }

// Because the pointer is nulled, a second Destroy on the same handle returns -2.
int aMulticast_Destroy(aMulticast** endpoint) {
  if (!endpoint || !*endpoint) return -2;
  close((*endpoint)->fd);
  delete *endpoint;
  *endpoint = nullptr;
  return 0;
}

}  /* extern "C" */
