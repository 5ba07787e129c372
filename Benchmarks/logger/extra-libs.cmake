# The logger is measured beside spdlog with a synchronous file sink.
find_package(spdlog REQUIRED)
target_link_libraries(bench_${_name} PRIVATE gw_core spdlog::spdlog)
