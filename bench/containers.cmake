find_package(ZLIB REQUIRED)
orvanta_bench(checksum_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/checksum_bench.cpp LIBS orvanta_containers ZLIB::ZLIB)
orvanta_bench(event_loop_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_loop_bench.cpp LIBS orvanta_event_system)
