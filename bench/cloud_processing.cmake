# The georeferencing tool: point file reading against read(2), georeferencing
# against a plain Eigen loop.
orvanta_bench(georef_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/georef_bench.cpp LIBS orvanta_cloud_processing)
orvanta_bench(las_writer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/las_writer_bench.cpp LIBS orvanta_cloud_processing)
orvanta_bench(rasterizer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rasterizer_bench.cpp LIBS orvanta_cloud_processing)
