# --analyze's reading and judging of a folder of archives, against libzip
# reading every entry of the same archives whole; the archives are made from
# the test fixtures' staged trees.
target_link_libraries(bench_${_name} PRIVATE kv_diagnostic gw_core PkgConfig::LIBZIP)
target_compile_definitions(bench_${_name} PRIVATE KESTROVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
