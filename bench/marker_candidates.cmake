# The candidate search on a full frame holding the nine fixture sub-markers,
# against the library work it wraps, and the second pass with identification.
orvanta_bench(marker_candidates_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/marker_candidates_bench.cpp
              LIBS orvanta_marker_detector orvanta_marker_fixture)
