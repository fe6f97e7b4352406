/*
 * Sorts errno values for the socket loop, which carries on after those listed here and ends with
 * errnoText's wording on others.
 */
#include "gateway/socket_errors.h"

#include <cerrno>
#include <cstring>

namespace ferrowick::gateway {

std::string errnoText(int e) {
  char buf[128];
  // The GNU strerror_r may return a static text and leave buf untouched, so its result is what
  // gets copied.
  std::string s = strerror_r(e, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// sendReplies handles EINTR and EAGAIN itself before asking here.
bool destinationError(int e) {
  switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ECONNREFUSED:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EINVAL:
    case EMSGSIZE:
    case EACCES:
    case EPERM:
    case EDESTADDRREQ:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool transientReceiveError(int e) {
  return e == EINTR || e == EAGAIN || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH ||
         e == ENOBUFS || e == ENOMEM;
}

}  // namespace ferrowick::gateway
