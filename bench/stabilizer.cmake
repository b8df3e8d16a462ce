# The stabiliser on a moving 1920x1080 YUY2 texture beside the bare OpenCV
# steps it is made of, on the same frames.
find_package(OpenCV QUIET COMPONENTS core imgproc video)
if(OpenCV_FOUND)
  orvanta_bench(stabilizer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stabilizer_bench.cpp
                LIBS orvanta_video_stabilizer opencv_imgproc opencv_video)
endif()
