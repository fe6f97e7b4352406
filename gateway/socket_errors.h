#pragma once

// How the socket loops and Send judge a failed system call.

#include <string>

namespace ferrowick::gateway {

// strerror's text with a lower-case first letter ("address already in use").
std::string errnoText(int e);

// Errors of one destination: that datagram is dropped, the socket is fine.
bool destinationError(int e);

// Pending ICMP reports and memory pressure come back from receive calls
// too; they concern earlier sends, not the socket.
bool transientReceiveError(int e);

}  // namespace ferrowick::gateway
