# Frames through a pipe device pair against a bare pipe write and read.
orvanta_bench(net_device_pipe_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_device_pipe_bench.cpp
              LIBS orvanta_net_device_pipe)
