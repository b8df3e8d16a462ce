#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer, in a build of their own
# (build/tsan), and runs them. Not part of CI's run (scripts/test.sh), which
# builds every library once; run it after changing threaded code.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)
compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS_DEBUG=-g1
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)

# The tests: the topics' publisher and reader threads, the parameters saver writing
# values that other threads change, the lidar drivers' threads feeding
# the lidar handler while recordings start and stop, the Ouster manager
# with its scan reader and query threads, the payload manager's Blinker
# beside the main thread queueing instants, the camera
# managers' photo requests and stops (fake sources without GStreamer
# frames), the firmware updater's worker beside a relaying main loop, and the
# simulated motor controllers whose state reports read what the motor tasks
# write, the flight logger's two tasks sharing its ring buffer, and the marker
# analyzer's frame hand-over between the camera's thread and its detection
# task (OpenCV's own workers off), and the flight stack's simulator,
# estimator, control and actuator tasks flying on the real clock.
# Address randomisation is switched off for them because ThreadSanitizer
# refuses the memory layout that some kernels' randomisation produces.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_TSAN=ON -DORVANTA_WERROR=ON \
  "${compilers[@]}" >/dev/null
cmake --build "$tsan" -j "$jobs" --target topics_test topics_registry_test parameter_saver_test parameters_handler_threads_test \
  lidar_handler_test ouster_manager_test sensorbay_time_sync_test video_manager_test fwpush_updater_test nestbay_sim_test \
  logger_test marker_analyzer_test flight_threads_test
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
setarch "$(uname -m)" -R ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 300 \
  -R '^Topic(Ring|Size|Publish|Listeners|RawUpdate|Member|Subscription|Group|Threads|Registry)\.|^ParameterSaverTest\.|^ParametersHandlerThreads\.|^LidarHandlerThreads\.|^OusterManagerTest\.|^Blinker|^CameraManagerThreads\.|^VideoManagerThreads\.|^FwPushUpdaterTest\.|^MotoctlSim|^LoggerThreads\.|^MarkerAnalyzer\.|^FlightThreads\.'
