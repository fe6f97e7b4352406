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
