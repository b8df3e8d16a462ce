# Demosaicing on the video path and for single pictures.
orvanta_bench(image_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_bench.cpp
  LIBS orvanta_image)
