# The report runs in the test LAN that the test suite's helpers bring up, and
# the floor's queries are built as the report builds them.
if(TARGET kv_test_support)
  target_link_libraries(bench_${_name} PRIVATE kv_test_support kv_diagnostic)
else()
  message(FATAL_ERROR "bench_${_name} needs the test suite's LAN helpers: configure with KESTROVA_BUILD_TESTS=ON or KESTROVA_BUILD_BENCHMARKS=OFF")
endif()
