# The allocator of the processes that carry the bridge's traffic.
#
# Every uplink allocates on one thread (the pump that serializes it) and is
# freed on others (gRPC's transport and completion threads). glibc's malloc
# pays for that with arena locks and cold chunks: at 20,000 gateways malloc
# and free were about a tenth of the bridge's CPU. With jemalloc the router
# received 7 % more uplinks on a quiet machine (median of three alternating
# rounds) and 16-22 % more in each of three rounds with busy threads beside
# it. The sanitizers bring allocators of their own, so those builds keep
# the default.
if(NOT FERROWICK_SANITIZE AND NOT FERROWICK_TSAN AND NOT FERROWICK_FUZZ)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

function(ferrowick_traffic_allocator target)
  if(TARGET PkgConfig::JEMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
