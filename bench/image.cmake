# Demosaicing on the video path and for single pictures.
orvanta_bench(image_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_bench.cpp
  LIBS orvanta_image)

# JPEG output and the whole oraw-convert run, beside cjpeg (the same library)
# on the same picture.
find_program(ORVANTA_CJPEG cjpeg)
orvanta_bench(jpeg_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_bench.cpp
  LIBS orvanta_image)
if(TARGET jpeg_bench)
  target_compile_definitions(jpeg_bench PRIVATE
    CJPEG="${ORVANTA_CJPEG}" ORAW_CONVERT="$<TARGET_FILE:oraw-convert>")
  add_dependencies(jpeg_bench oraw-convert)
endif()
