# A whole gathering over a fixture system tree, run in a child process of its
# own so that its peak memory is its own.
target_link_libraries(bench_${_name} PRIVATE kv_diagnostic gw_core)
target_compile_definitions(bench_${_name} PRIVATE
  KESTROVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
