orvanta_bench(msgcodec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/msgcodec_bench.cpp LIBS orvanta_msgs)
