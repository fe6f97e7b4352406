# The whole bridge at scale: ferrowick between ferrowick-gwsim and
# ferrowick-localnet, all three as processes on loopback, against the UDP
# path alone (the gateway backend in the benchmark's process).
if(TARGET ferrowick AND TARGET ferrowick-localnet AND TARGET ferrowick-gwsim)
  add_executable(bench_bridge ${CMAKE_CURRENT_LIST_DIR}/bridge_scale.cpp)
  find_package(CLI11 REQUIRED)
  target_link_libraries(bench_bridge PRIVATE ferrowick_e2e_process ferrowick_gateway CLI11::CLI11)
  target_compile_definitions(bench_bridge PRIVATE NDEBUG
    FERROWICK_BINARY="$<TARGET_FILE:ferrowick>"
    LOCALNET_BINARY="$<TARGET_FILE:ferrowick-localnet>"
    FLEET_BINARY="$<TARGET_FILE:bench-gateway-fleet>")
  add_dependencies(bench_bridge ferrowick ferrowick-localnet bench-gateway-fleet)
  # The UDP path alone runs on the bridge's allocator too, so that the ratio
  # compares the two paths, not two allocators.
  ferrowick_traffic_allocator(bench_bridge)
endif()

# The simulated gateways of bench_bridge, spread over loopback source
# addresses.
add_executable(bench-gateway-fleet ${CMAKE_CURRENT_LIST_DIR}/gateway_fleet.cpp)
find_package(CLI11 REQUIRED)
target_link_libraries(bench-gateway-fleet PRIVATE ferrowick_gwsim CLI11::CLI11)
target_compile_definitions(bench-gateway-fleet PRIVATE NDEBUG)
