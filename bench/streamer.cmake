# Encoded frames of 30 000 bytes through the streamer (copy_sample, sealing,
# first transmission to a loopback socket) against a bare seal-and-sendto loop,
# and a count of allocations per frame.
pkg_check_modules(BENCH_STREAMER_WOLFSSL REQUIRED IMPORTED_TARGET wolfssl)
orvanta_bench(streamer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/streamer_bench.cpp
              LIBS orvanta_streamer orvanta_camera_gst PkgConfig::BENCH_STREAMER_WOLFSSL)
