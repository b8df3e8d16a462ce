# Per-point geodesy of the georeferencing tool against the bare trigonometry
# it needs.
orvanta_bench(geodesy_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/geodesy_bench.cpp LIBS orvanta_mathlib)
