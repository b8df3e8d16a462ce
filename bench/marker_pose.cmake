# The whole landing-surface detection on rendered frames, near and far, against
# OpenCV's ArUco detection with sub-pixel corners and pose on the same frames.
orvanta_bench(marker_pose_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/marker_pose_bench.cpp
              LIBS orvanta_marker_detector orvanta_marker_fixture)
