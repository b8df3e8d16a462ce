# Livox point packets converted into point batches, against a memcpy of the
# same packet.
orvanta_bench(livox_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/livox_bench.cpp LIBS orvanta_livox)
