/*
 * Converts between address text and the socket structures that hold an address. ResolveUDPAddr
 * splits the text with SplitHostPort and hands the parts to a resolver, by default SystemResolve,
 * whose result is a UDPAddr filled with the raw bytes and their length. The printing methods and
 * Port read those bytes back according to the stored address family, and treat a family other than
 * IPv4 or IPv6 as no address.
 */
#include "gateway/udp_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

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
      // A mapped address is ::ffff:a.b.c.d, so its last four bytes, from index 12, are the IPv4
      // address.
      inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);  // RFC 5952 form
    std::string out = buf;
    if (a.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      out += '%';
      // A scope whose interface has no name falls back to its number, as in fe80::1%7.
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

Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](const char* why) { return Unexpected(Error::New("address " + std::string(text) + ": " + why)); };
  // The last colon starts the port: [::1]:1700 splits into [::1] and 1700, while ::1 leaves a
  // colon in the unbracketed host and fails below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  if (!hp.host.empty() && hp.host.front() == '[') {
    if (hp.host.back() != ']') return fail("missing ']' in address");
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return hp;
}

Result<UDPAddr> SystemResolve(const HostPort& where, bool passive) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  hints.ai_family = AF_UNSPEC;
  const char* node = where.host.empty() ? (passive ? "::" : "127.0.0.1") : where.host.c_str();
  addrinfo* res = nullptr;
  int rc = getaddrinfo(node, where.port.empty() ? "0" : where.port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string name = where.host.empty() ? ":" + where.port : where.host;
    return Unexpected(Error::New("lookup " + name + ": " + gai_strerror(rc)));
  }
  // Prefer IPv4 when a name has both, as a single socket can only take one.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  UDPAddr a;
  // Copied before freeaddrinfo, because pick points into the list that call releases.
  std::memcpy(&a.storage, pick->ai_addr, pick->ai_addrlen);
  a.length = pick->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

Result<UDPAddr> ResolveUDPAddr(std::string_view text, bool passive, const Resolver& resolve) {
  auto hp = SplitHostPort(text);
  if (!hp) return Unexpected(hp.error());
  return resolve(*hp, passive);
}

// Compares the raw bytes, so an IPv4 address and its IPv6-mapped form are unequal although they
// print alike.
bool UDPAddr::operator==(const UDPAddr& o) const {
  return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
}

}  // namespace ferrowick::gateway
