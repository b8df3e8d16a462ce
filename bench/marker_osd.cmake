# What the land camera's frame thread draws on every frame (corner stamp and
# time stamp) and the overlay with nine sub-markers, against copying the plane.
orvanta_bench(marker_osd_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/marker_osd_bench.cpp LIBS orvanta_marker_detector)
