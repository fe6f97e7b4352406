/*
 * Turns the word of condition bits into text for people, naming the conditions whose bit is still
 * clear.
 */
#include "ops/readiness.h"

namespace ferrowick::ops {

namespace {

const char* conditionName(Condition c) {
  switch (c) {
    case Condition::UDPListening:
      return "the UDP listener";
    case Condition::RouterConnected:
      return "the router connection";
    case Condition::Count:
      break;
  }
  return "";
}

}  // namespace

std::string Readiness::Describe() const {
  // A single load serves the whole call, so the text describes one moment even while another
  // thread calls Set.
  uint32_t bits = bits_.load(std::memory_order_acquire);
  if (bits == all) return "ready";
  std::string s = "waiting for: ";
  bool first = true;
  for (unsigned i = 0; i < static_cast<unsigned>(Condition::Count); i++) {
    // A set bit is a condition already met: bits 1 gives "waiting for: the router connection".
    if (bits & (1u << i)) continue;
    if (!first) s += ", ";
    s += conditionName(static_cast<Condition>(i));
    first = false;
  }
  return s;
}

}  // namespace ferrowick::ops
