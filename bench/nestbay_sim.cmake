# The station's simulated bus and motors: a command's round trip to a
# controller (compare with local_link_bench's BM_LocalLinkFrame, one hop), and
# a motor stepping at 10 000 steps/s against a thread that sleeps 10 ms a turn.
orvanta_bench(nestbay_sim_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nestbay_sim_bench.cpp
  LIBS orvanta_nestbay_sim orvanta_guarantor)
