# One turn of the whole simulated station against a select pass over as many
# idle entries (compare with event_loop_bench's BM_ProcessPass).
orvanta_bench(nestbay_station_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nestbay_station_bench.cpp
  LIBS orvanta_nestbay_station_sim)
