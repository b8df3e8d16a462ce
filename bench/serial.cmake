orvanta_bench(serial_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_bench.cpp LIBS orvanta_serial)
