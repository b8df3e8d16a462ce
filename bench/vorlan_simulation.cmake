orvanta_bench(vorlan_simulation_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vorlan_simulation_bench.cpp
              LIBS orvanta_vorlan_simulation)
