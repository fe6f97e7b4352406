#pragma once

namespace ferrowick {

// The allocator arenas the process may use unless the operator chose a
// figure (malloc_arenas.cpp says why).
inline constexpr int kMallocArenas = 8;

// Caps glibc's malloc at kMallocArenas arenas for the whole process, unless
// MALLOC_ARENA_MAX or glibc.malloc.arena_max in GLIBC_TUNABLES is set: the
// operator's choice stands. Arenas made before the call stay, so it is to be
// the first thing main does. Not thread-safe.
void CapMallocArenas();

}  // namespace ferrowick
