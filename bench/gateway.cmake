# The gateway side under hostile traffic: a flooding address beside a probe
# gateway, and a spray of invented identifiers, against a bare loop.
add_executable(bench_gateway_flood ${CMAKE_CURRENT_LIST_DIR}/gateway_flood.cpp)
target_link_libraries(bench_gateway_flood PRIVATE ferrowick_gateway ferrowick_gwsim)
target_compile_definitions(bench_gateway_flood PRIVATE NDEBUG)
# Log bytes per byte of hostile input at the default log level; the fake
# clock lets the summaries' minute pass at once.
add_executable(bench_gateway_log ${CMAKE_CURRENT_LIST_DIR}/gateway_log.cpp)
target_link_libraries(bench_gateway_log PRIVATE ferrowick_gateway ferrowick_test_support)
target_compile_definitions(bench_gateway_log PRIVATE NDEBUG)
