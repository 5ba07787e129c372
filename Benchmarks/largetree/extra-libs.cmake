# A gathering runs the built executable on a fixture system tree through the
# test suite's run helper; the floor runs cp and zip on the same tree.
if(TARGET kv_test_support)
  target_link_libraries(bench_${_name} PRIVATE kv_test_support)
  add_dependencies(bench_${_name} kestrova-diag)
else()
  message(FATAL_ERROR "bench_${_name} needs the test suite's run helpers: configure with KESTROVA_BUILD_TESTS=ON or KESTROVA_BUILD_BENCHMARKS=OFF")
endif()
