# The cost of the metrics endpoint on the UDP path: the gateway backend with
# its counters registered, served and scraped, against the same backend with
# no endpoint, and with the per-gateway series of 1,000 gateways against
# without them, in alternating runs; and one render's cost alone.
add_executable(bench_metrics ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp)
target_link_libraries(bench_metrics PRIVATE ferrowick_gateway ferrowick_gwsim ferrowick_ops ferrowick_ops_testing)
target_compile_definitions(bench_metrics PRIVATE NDEBUG)
