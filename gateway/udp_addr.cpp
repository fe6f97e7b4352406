#include "gateway/udp_addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace ferrowick::gateway {

namespace {

bool isMapped(const sockaddr_in6& a) { return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr); }

}  // namespace

std::string UDPAddr::IPString() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  if (Family() == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
  }
  if (Family() == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    if (isMapped(a)) {
      inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);  // RFC 5952 form
    std::string out = buf;
    if (a.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      out += '%';
      out += if_indextoname(a.sin6_scope_id, name) ? std::string(name) : std::to_string(a.sin6_scope_id);
    }
    return out;
  }
  return "<nil>";
}

uint16_t UDPAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

std::string UDPAddr::String() const {
  std::string ip = IPString();
  bool v6 = Family() == AF_INET6 && !isMapped(reinterpret_cast<const sockaddr_in6&>(storage));
  std::string out = v6 ? "[" + ip + "]" : ip;
  out += ':';
  out += std::to_string(Port());
  return out;
}

bool UDPAddr::operator==(const UDPAddr& o) const {
  return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
}

}  // namespace ferrowick::gateway
