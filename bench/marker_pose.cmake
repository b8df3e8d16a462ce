# The whole landing-surface detection on rendered frames, against OpenCV's
# ArUco detection and pose of nine markers rendered the same way.
orvanta_bench(marker_pose_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/marker_pose_bench.cpp
              LIBS orvanta_marker_detector orvanta_marker_fixture)
