#include "cmd/ferrowick/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace ferrowick {

// glibc gives a thread that meets a busy arena an arena of its own, up to
// eight per core (120 on a 15-core host), and memory freed stays with the
// arena it came from. Most of the bridge's threads (gRPC's, the stream
// queues', the gateway loops') make and free session state, so after many
// sessions had come and gone what they left was spread thin over dozens of
// arenas, held even after malloc_trim. Fewer arenas hold less, but make the
// threads of the uplink path wait for each other. Measured on a shared
// 15-core host (load average 12-38), same-run alternating rounds:
//   RSS after 100,000 sessions came and went, against the level before
//   (bench_ttn_faults; min, median, max): default +14.8, +16.8, +19.4 %
//   (8 runs), 8 arenas +12.1, +14.1, +17.9 % (8 runs), 4 arenas +10.5,
//   +12.7, +13.5 %, 2 arenas +10.3, +12.3, +12.4 % (3 runs each);
//   uplinks/s through the backend (bench_ttn, 5 rounds, median ratio to the
//   default in the same round; the router stand-in, its child, capped
//   alike): 8 arenas 1.05, 4 arenas 0.94, 2 arenas 0.78.
// 8 is the tightest cap measured that cost the uplink path nothing.
void CapMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES");
      t && std::strstr(t, "glibc.malloc.arena_max")) {
    return;
  }
  mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace ferrowick
