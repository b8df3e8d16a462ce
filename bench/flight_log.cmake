# The flight log reader against read(2) of the same file.
orvanta_bench(flight_log_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/flight_log_bench.cpp LIBS orvanta_flight_log)
