# Point batches through the lidar handler into a point file, against write()
# of the same bytes.
orvanta_bench(lidar_handler_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lidar_handler_bench.cpp LIBS orvanta_lidar_handler)
