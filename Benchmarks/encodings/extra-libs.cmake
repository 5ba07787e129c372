# Our encodings and compression are measured against OpenSSL's and zlib's own
# calls on the same bytes, in one binary.
target_link_libraries(bench_${_name} PRIVATE gw_core OpenSSL::Crypto ZLIB::ZLIB)
