# A whole georaster-cli run (direct, wgs84) against reading the point file
# alone, and the program on an hour's flight, its peak memory beside it.
orvanta_bench(georaster_run_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/georaster_run_bench.cpp
  LIBS orvanta_cloud_georaster orvanta_olidar_writer)
if(TARGET georaster_run_bench)
  add_dependencies(georaster_run_bench georaster-cli)
  target_compile_definitions(georaster_run_bench PRIVATE GEORASTER_CLI="$<TARGET_FILE:georaster-cli>")
endif()
