# Frames through an in-process link against a bare eventfd hand-over, and
# guarantor data records against the plain record reader.
orvanta_bench(local_link_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_link_bench.cpp LIBS orvanta_net_device)
orvanta_bench(guarantor_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/guarantor_bench.cpp LIBS orvanta_guarantor)
