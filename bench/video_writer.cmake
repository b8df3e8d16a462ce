# A recording's frames through the writer (copy, place on the timeline, push
# into the appsrc) against a bare copy-and-push of the same frames into the
# same pipeline; the queue and the encoder are left out.
orvanta_bench(video_writer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_writer_bench.cpp
              LIBS orvanta_video_writer orvanta_camera_gst orvanta_tasks)
