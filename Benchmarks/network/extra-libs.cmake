# The address parser and printer are measured against inet_pton and inet_ntop,
# which the C library gives.
target_link_libraries(bench_${_name} PRIVATE gw_networking)
# The address setters that give their outcome, as the tests reach them.
target_include_directories(bench_${_name} PRIVATE ${CMAKE_SOURCE_DIR}/Tests/Networking)
