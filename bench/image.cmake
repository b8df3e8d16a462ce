# Demosaicing on the video path and for single pictures, JPEG output and the
# whole oraw-convert run, each beside the library routines doing the same work
# on the same pictures: OpenCV (one thread) and libjpeg-turbo called directly.
if(NOT ORVANTA_BUILD_BENCH)
  return()
endif()

find_package(OpenCV QUIET COMPONENTS core imgproc)
if(NOT OpenCV_FOUND)
  message(STATUS "OpenCV not found: skipping image_bench and jpeg_bench (bash scripts/deps.sh installs it)")
  return()
endif()
find_package(JPEG REQUIRED)

orvanta_bench(image_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_bench.cpp
  LIBS orvanta_image opencv_core opencv_imgproc)

orvanta_bench(jpeg_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jpeg_bench.cpp
  LIBS orvanta_image opencv_core opencv_imgproc JPEG::JPEG)
target_compile_definitions(jpeg_bench PRIVATE ORAW_CONVERT="$<TARGET_FILE:oraw-convert>")
add_dependencies(jpeg_bench oraw-convert)
