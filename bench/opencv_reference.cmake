# OpenCV (and libjpeg-turbo) doing the image library's jobs on the same
# pictures as image_bench and jpeg_bench, so that our numbers have an outside
# yardstick. Only this benchmark uses OpenCV; without it the rest still builds.
if(NOT ORVANTA_BUILD_BENCH)
  return()
endif()

find_package(OpenCV QUIET COMPONENTS core imgproc)
if(NOT OpenCV_FOUND)
  message(STATUS "OpenCV not found: skipping opencv_reference_bench (bash scripts/deps.sh installs it)")
  return()
endif()
find_package(JPEG REQUIRED)

orvanta_bench(opencv_reference_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/opencv_reference_bench.cpp
  LIBS orvanta_image opencv_core opencv_imgproc JPEG::JPEG)
