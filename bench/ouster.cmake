# A 1024 x 64 Ouster scan to coordinates and points, against a plain copy of
# the coordinate array (the scan period is 50 ms).
orvanta_bench(ouster_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ouster_bench.cpp LIBS orvanta_ouster)
