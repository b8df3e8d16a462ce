# ORNet packets of 512 payload bytes through the packetizer (nonce, header,
# AES-128-GCM both ways) against the bare wolfSSL GCM calls on the same bytes.
pkg_check_modules(BENCH_WOLFSSL REQUIRED IMPORTED_TARGET wolfssl)
orvanta_bench(ornet_packetizer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ornet_packetizer_bench.cpp
              LIBS orvanta_ornet_packetizer PkgConfig::BENCH_WOLFSSL)
