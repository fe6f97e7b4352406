#pragma once

// A UDP address (IPv4 or IPv6 and port) as the socket calls take it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace ferrowick::gateway {

struct UDPAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int Family() const { return storage.ss_family; }

  // "192.0.2.1:1700", "[2001:db8::1]:1700" (with "%zone" for scoped
  // addresses); IPv4 addresses held in IPv6-mapped form print as IPv4.
  std::string String() const;
  // The IP part alone, under the same rules ("192.0.2.1", "2001:db8::1").
  std::string IPString() const;
  uint16_t Port() const;

  bool operator==(const UDPAddr& o) const;
};

}  // namespace ferrowick::gateway
