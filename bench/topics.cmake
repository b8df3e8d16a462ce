add_library(topics_bench_msgs INTERFACE)
target_link_libraries(topics_bench_msgs INTERFACE orvanta_msgcodec)
orvanta_msg_group(topics_bench_msgs ${CMAKE_CURRENT_LIST_DIR}/topics_bench.msg)
orvanta_bench(topics_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/topics_bench.cpp LIBS orvanta_topics topics_bench_msgs)
