// process_gst_yuy2_frame on a moving 1920x1080 YUY2 texture, beside the bare
// OpenCV steps it uses on the same frames: YUY2 to grey, the resize to
// 300x200, the optical flow of 100 points with the same window and levels,
// corner detection on one ninth of the small image and the copy of the
// window, of the stabiliser's own cropped size (the frame less its margins),
// into a new buffer, which the stabiliser hands out for every frame. The
// ratio is the stabiliser's own cost; the whole must fit the 33 ms frame
// period on one core.

#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <unistd.h>

#include "orvanta/camera_manager/video_stabilizer/video_stabilizer.h"

namespace {

namespace cm = orvanta::camera_manager;

constexpr int W = 1920;
constexpr int H = 1080;
constexpr int FRAMES = 16;

// Frames of a texture panning 4 px a frame, as YUY2 buffers.
std::vector<GstBuffer*> moving_frames() {
    cv::Mat texture(H + 64, W + FRAMES * 4, CV_8UC1, cv::Scalar(90));
    std::mt19937 random(99);
    std::uniform_int_distribution<int> x(0, texture.cols - 1), y(0, texture.rows - 1), size(8, 40), value(0, 255);
    for (int i = 0; i < 4000; ++i) {
        cv::rectangle(texture, cv::Rect(x(random), y(random), size(random), size(random)), cv::Scalar(value(random)),
                      cv::FILLED);
    }
    std::vector<GstBuffer*> frames;
    for (int f = 0; f < FRAMES; ++f) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<size_t>(W) * H * 2, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        cv::Mat out(H, W, CV_8UC2, map.data);
        const cv::Mat view = texture(cv::Rect(4 * f, 16, W, H));
        std::vector<cv::Mat> planes{view, cv::Mat(H, W, CV_8UC1, cv::Scalar(128))};
        cv::merge(planes, out);
        gst_buffer_unmap(buffer, &map);
        frames.push_back(buffer);
    }
    return frames;
}

const std::vector<GstBuffer*>& frames() {
    static const std::vector<GstBuffer*> f = moving_frames();
    return f;
}

void BM_Stabilizer(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    cm::VideoStabilizer stabilizer(false, false);
    stabilizer.set_frame_size(W, H);
    // The first frame prints the start-up texts; it runs outside the timing
    // with standard output sent nowhere.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    FILE* null = fopen("/dev/null", "w");
    dup2(fileno(null), STDOUT_FILENO);
    gst_buffer_unref(stabilizer.process_gst_yuy2_frame(frames()[0]));
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    fclose(null);
    size_t i = 1;
    for (auto _ : state) {
        GstBuffer* out = stabilizer.process_gst_yuy2_frame(frames()[i++ % FRAMES]);
        benchmark::DoNotOptimize(out);
        gst_buffer_unref(out);
    }
    state.counters["points"] = stabilizer.num_of_points();
}

void BM_BareOpenCvSteps(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    cm::VideoStabilizer sizes(false, false);
    sizes.set_frame_size(W, H);
    int crop_w = 0;
    int crop_h = 0;
    sizes.get_cropped_frame_size(crop_w, crop_h);
    const cv::Rect centred((W - crop_w) / 2, (H - crop_h) / 2, crop_w, crop_h);
    cv::Mat previous_small;
    std::vector<cv::Point2f> points;
    size_t i = 0;
    for (auto _ : state) {
        GstMapInfo map;
        GstBuffer* buffer = frames()[i++ % FRAMES];
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        const cv::Mat input(H, W, CV_8UC2, map.data);
        cv::Mat grey, small;
        cv::cvtColor(input, grey, cv::COLOR_YUV2GRAY_YUY2);
        cv::resize(grey, small, cv::Size(300, 200), 0, 0, cv::INTER_LINEAR);
        if (!previous_small.empty() && !points.empty()) {
            std::vector<cv::Point2f> next;
            std::vector<uchar> status;
            std::vector<float> error;
            cv::calcOpticalFlowPyrLK(previous_small, small, points, next, status, error, cv::Size(25, 25), 2,
                                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.03), 0,
                                     1e-4);
        }
        std::vector<cv::Point2f> corners;
        cv::goodFeaturesToTrack(small(cv::Rect(100, 66, 100, 66)), corners, 7, 0.1, 11 * 1.4, cv::noArray(), 2,
                                false, 0.04);
        if (points.size() < 100) {
            cv::goodFeaturesToTrack(small, points, 100, 0.01, 5);
        }
        GstBuffer* out = gst_buffer_new_allocate(nullptr, static_cast<size_t>(crop_w) * crop_h * 2, nullptr);
        GstMapInfo out_map;
        gst_buffer_map(out, &out_map, GST_MAP_WRITE);
        cv::Mat crop(crop_h, crop_w, CV_8UC2, out_map.data);
        input(centred).copyTo(crop);
        gst_buffer_unmap(out, &out_map);
        previous_small = small;
        gst_buffer_unmap(buffer, &map);
        benchmark::DoNotOptimize(out);
        gst_buffer_unref(out);
    }
    state.counters["crop_w"] = crop_w;
    state.counters["crop_h"] = crop_h;
}

BENCHMARK(BM_Stabilizer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOpenCvSteps)->Unit(benchmark::kMillisecond);

}  // namespace
