# The gateway UDP path: simulated gateways over loopback into the gateway
# backend, against a bare recvmmsg/sendmmsg answering loop.
add_executable(bench_udp ${CMAKE_CURRENT_LIST_DIR}/udp_bench.cpp)
target_link_libraries(bench_udp PRIVATE ferrowick_gateway ferrowick_gwsim)
target_compile_definitions(bench_udp PRIVATE NDEBUG)
# The backend measured as the bridge runs it, on the bridge's allocator.
ferrowick_traffic_allocator(bench_udp)
