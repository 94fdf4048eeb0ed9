#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include "netlib/socket.h"
#include "netlib/socket_internal.h"
#include "runtime/process.h"

namespace {

// Copies the IPv4 addresses of a lookup result in its order, up to capacity.
uint32_t CopyAddresses(uint32_t* addresses, uint32_t capacity, const addrinfo* list) {
  uint32_t count = 0;
  for (const addrinfo* entry = list; entry != nullptr && count < capacity;
       entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    addresses[count++] = ntohl(ipv4->sin_addr.s_addr);
  }
  return count;
}

}  // namespace

uint32_t RkResolveHost(uint32_t* addresses, uint32_t capacity, const char* host) {
  if (addresses == nullptr || host == nullptr || capacity == 0 || RkNetInit() != 0) {
    return 0;
  }
  in_addr dotted{};
  if (inet_pton(AF_INET, host, &dotted) == 1) {
    addresses[0] = ntohl(dotted.s_addr);
    return 1;
  }

  // One entry per address: the stream type keeps the lookup from repeating
  // each address for every socket type.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  MutexLock(ResolverLock());
  uint32_t count = 0;
  if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
    count = CopyAddresses(addresses, capacity, list);
    freeaddrinfo(list);
  }
  MutexUnlock(ResolverLock());
  return count;
}
