# One turn of the machine-vision source (dequeue from the SDK simulator,
# GalaxyImage, live buffer, GstImage, demosaicing, handler) beside the
# demosaicing alone on the same mosaic.
orvanta_bench(galaxy_source_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/galaxy_source_bench.cpp
              LIBS orvanta_galaxy_video_source orvanta_gx_sim)
