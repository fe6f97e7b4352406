# The frame library: receive and send paths of a typical uplink against the
# bare OpenSSL work they contain.
add_executable(bench_lorawan ${CMAKE_CURRENT_LIST_DIR}/lorawan_frame.cpp)
target_link_libraries(bench_lorawan PRIVATE ferrowick_lorawan benchmark::benchmark OpenSSL::Crypto)
