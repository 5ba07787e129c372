# The codec is measured against libcups on the same octets, in one binary.
target_link_libraries(bench_${_name} PRIVATE kv_ipp Cups::Cups)
target_compile_definitions(bench_${_name} PRIVATE
  KVIPP_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/Tests/IPP/Fixtures")
target_include_directories(bench_${_name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Support)
