#pragma once

// A UDP address (IPv4 or IPv6 and port) as the socket calls take it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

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

// "host:port", "[v6]:port" or ":port" split into host (brackets removed) and
// port. Errors: "address %s: missing port in address", "address %s: missing
// ']' in address", "address %s: too many colons in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view text);

// Turns a host and a port into one address (IPv4 preferred where a name has
// both); "lookup %s: <resolver text>" on failure. The seam through which
// tests keep names from leaving the machine.
using Resolver = std::function<Result<UDPAddr>(const HostPort& where, bool passive)>;

// The system resolver. `passive` reads an empty host as every address of
// both families ("::"); otherwise as loopback.
Result<UDPAddr> SystemResolve(const HostPort& where, bool passive);

// SplitHostPort, then `resolve`.
Result<UDPAddr> ResolveUDPAddr(std::string_view text, bool passive, const Resolver& resolve = SystemResolve);

}  // namespace ferrowick::gateway
