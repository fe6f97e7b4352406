# The gateway side under hostile traffic: a flooding address beside a probe
# gateway, and a spray of invented identifiers, against a bare loop.
add_executable(bench_gateway_flood ${CMAKE_CURRENT_LIST_DIR}/gateway_flood.cpp)
target_link_libraries(bench_gateway_flood PRIVATE ferrowick_gateway ferrowick_gwsim)
target_compile_definitions(bench_gateway_flood PRIVATE NDEBUG)
