find_package(ZLIB REQUIRED)
orvanta_bench(net_device_can_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_device_can_bench.cpp
              LIBS orvanta_net_device_can ZLIB::ZLIB)
