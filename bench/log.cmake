# The logger at level 4: batched writes against one write per line.
add_executable(bench_log ${CMAKE_CURRENT_LIST_DIR}/log_lines.cpp)
target_link_libraries(bench_log PRIVATE ferrowick_common)
target_compile_definitions(bench_log PRIVATE NDEBUG)
