#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs them under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# The time of each stage and the slowest tests, printed last (also when a
# stage fails), so that a run's own log shows where its time went.
phases=()
phase_start=$SECONDS
phase() {
  phases+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}
summary() {
  local status=$?
  set +e
  echo
  echo "Time per stage: $(printf '%s; ' "${phases[@]}")total ${SECONDS} s"
  if [ "$status" -ne 0 ]; then
    echo "Load average when it failed (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  fi
  local costs=build/test/Testing/Temporary/CTestCostData.txt
  if [ -f "$costs" ]; then
    echo "Slowest tests (s):"
    sed '/^---/,$d' "$costs" | sort -k3 -g -r | head -n 10 | awk '{printf "  %7.1f  %s\n", $3, $1}'
  fi
  exit "$status"
}
trap summary EXIT

bash scripts/deps.sh
phase packages

# Both sanitizer builds use clang, which builds this tree in about 60 % of
# GCC's time, and lld, with line tables only (-g1: the sanitizers' reports
# keep their files and lines). The demonstration's Release build stays GCC's.
jobs=$(nproc)
compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS_DEBUG=-g1
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_WERROR=ON \
  "${compilers[@]}" >/dev/null
phase configure
cmake --build "$build" -j "$jobs"
phase build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
phase tests

# The topics' publisher and reader threads, the parameters saver writing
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
# estimator, control and actuator tasks flying on the real clock, once more
# under ThreadSanitizer, in a build of their own that holds only these tests.
# Address randomisation is switched off for them because ThreadSanitizer
# refuses the memory layout that some kernels' randomisation produces.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_TSAN=ON -DORVANTA_WERROR=ON \
  "${compilers[@]}" >/dev/null
phase "ThreadSanitizer configure"
cmake --build "$tsan" -j "$jobs" --target topics_test topics_registry_test parameter_saver_test parameters_handler_threads_test \
  lidar_handler_test ouster_manager_test sensorbay_time_sync_test video_manager_test fwpush_updater_test nestbay_sim_test \
  logger_test marker_analyzer_test flight_threads_test
phase "ThreadSanitizer build"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
setarch "$(uname -m)" -R ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 300 \
  -R '^Topic(Ring|Size|Publish|Listeners|RawUpdate|Member|Subscription|Group|Threads|Registry)\.|^ParameterSaverTest\.|^ParametersHandlerThreads\.|^LidarHandlerThreads\.|^OusterManagerTest\.|^Blinker|^CameraManagerThreads\.|^VideoManagerThreads\.|^FwPushUpdaterTest\.|^MotoctlSim|^LoggerThreads\.|^MarkerAnalyzer\.|^FlightThreads\.'
phase "ThreadSanitizer tests"
