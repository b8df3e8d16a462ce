orvanta_bench(log_writer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_writer_bench.cpp
              LIBS orvanta_log_logger orvanta_msgs)
if(TARGET log_writer_bench)
  orvanta_version_record(log_writer_bench log_writer_bench)
endif()
