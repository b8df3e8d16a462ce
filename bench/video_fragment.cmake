# The datagrams of a 30 000-byte frame built and sealed by the fragment
# builder, against bare wolfCrypt sealing of the same blocks with the same
# nonce draws.
pkg_check_modules(BENCH_VIDEO_WOLFSSL REQUIRED IMPORTED_TARGET wolfssl)
orvanta_bench(video_fragment_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_fragment_bench.cpp
              LIBS orvanta_video_fragment PkgConfig::BENCH_VIDEO_WOLFSSL)
