# The TTN side: sessions held against ferrowick-localnet (run as a child
# process, so the figures are the bridge's alone), uplink throughput, and the
# per-frame work of the uplink path.
if(TARGET ferrowick_ttn AND TARGET ferrowick-localnet)
  add_executable(bench_ttn ${CMAKE_CURRENT_LIST_DIR}/ttn_streams.cpp)
  target_link_libraries(bench_ttn PRIVATE ferrowick_ttn benchmark::benchmark)
  target_compile_definitions(bench_ttn PRIVATE NDEBUG
    FERROWICK_LOCALNET="$<TARGET_FILE:ferrowick-localnet>")
  add_dependencies(bench_ttn ferrowick-localnet)
endif()

# The TTN side under faults: sessions that come and go, a router outage,
# account lookups in bulk (see the file's head).
if(TARGET ferrowick_ttn AND TARGET ferrowick-localnet)
  add_executable(bench_ttn_faults ${CMAKE_CURRENT_LIST_DIR}/ttn_faults.cpp
    ${CMAKE_SOURCE_DIR}/cmd/ferrowick/process_tuning.cpp)
  target_link_libraries(bench_ttn_faults PRIVATE ferrowick_ttn ferrowick_test_support)
  target_compile_definitions(bench_ttn_faults PRIVATE NDEBUG
    FERROWICK_LOCALNET="$<TARGET_FILE:ferrowick-localnet>")
  add_dependencies(bench_ttn_faults ferrowick-localnet)
endif()

# The TTN side against gRPC's own floor: a minimal asynchronous client and
# the backend, each a child process of the benchmark, over the same streams
# to ferrowick-localnet; CPU per uplink, saturated and at a middling rate.
if(TARGET ferrowick_ttn AND TARGET ferrowick-localnet AND TARGET ferrowick_e2e_process)
  add_executable(bench_ttn_floor ${CMAKE_CURRENT_LIST_DIR}/ttn_floor.cpp)
  find_package(CLI11 REQUIRED)
  find_package(absl CONFIG REQUIRED)
  target_link_libraries(bench_ttn_floor PRIVATE ferrowick_ttn ferrowick_e2e_process CLI11::CLI11
    absl::synchronization)
  target_compile_definitions(bench_ttn_floor PRIVATE NDEBUG
    FERROWICK_LOCALNET="$<TARGET_FILE:ferrowick-localnet>")
  add_dependencies(bench_ttn_floor ferrowick-localnet)
  # Both clients on the bridge's allocator, so that the ratio compares the
  # clients, not two allocators.
  ferrowick_traffic_allocator(bench_ttn_floor)
endif()
