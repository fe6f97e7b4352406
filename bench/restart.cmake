# Router restarts under load: ferrowick between simulated gateways in the
# benchmark's process and ferrowick-localnet, the stand-in stopped and
# started again at an interval; every uplink accounted for by identifier.
if(TARGET ferrowick AND TARGET ferrowick-localnet AND TARGET ferrowick_e2e_process)
  add_executable(bench_router_restart ${CMAKE_CURRENT_LIST_DIR}/router_restart.cpp)
  find_package(CLI11 REQUIRED)
  target_link_libraries(bench_router_restart PRIVATE ferrowick_e2e_process ferrowick_common CLI11::CLI11)
  target_compile_definitions(bench_router_restart PRIVATE NDEBUG
    FERROWICK_BINARY="$<TARGET_FILE:ferrowick>"
    LOCALNET_BINARY="$<TARGET_FILE:ferrowick-localnet>")
  add_dependencies(bench_router_restart ferrowick ferrowick-localnet)
endif()
