# Throughput driver of the disk transfer pipeline, run by bench/transfer_bench.sh.
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp)
target_link_libraries(transfer_bench PRIVATE ferrow_core)
