# A whole georaster-cli run (direct, wgs84) against reading the point file alone.
orvanta_bench(georaster_run_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/georaster_run_bench.cpp
  LIBS orvanta_cloud_georaster orvanta_olidar_writer)
