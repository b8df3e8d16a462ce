// One turn of the machine-vision source's loop against convert_fast alone on
// the same 2448x2048 mosaic, to 1280x720 and 1920x1080. The turn should cost
// at most 10 % more than the demosaicing and fit the 33 ms frame period.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "image_inputs.h"
#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"
#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace sim = orvanta::gx_sim;

// Touches the frame as a service would take it: nothing is copied.
class CountingHandler : public cm::VideoSourceHandler {
public:
    // Runs inside the measured turn, so it does no more than read one byte and count the frame.
    void on_video_frame(int64_t, orvanta::image::Image& image) override {
        benchmark::DoNotOptimize(image.data[0]);
        ++frames;
    }
    int64_t frames = 0;
};

// Copies the shared frame's pixel bytes, without its header, into a vector for the simulator.
std::vector<uint8_t> mosaic_bytes(uint8_t depth) {
    const orvanta::image::Image& f = orvanta::bench::frame(depth);
    return std::vector<uint8_t>(f.data, f.data + f.header.data_size);
}

void BM_SourceTurn(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    const uint16_t width = static_cast<uint16_t>(state.range(0));
    const uint16_t height = static_cast<uint16_t>(state.range(1));
    // The library may call this function several times for each size while it settles the
    // iteration count, so the simulator is reset before device 1 is added again.
    sim::reset();
    sim::DeviceConfig device;
    device.pixel_formats = {0x01080009};
    device.width = orvanta::bench::kFrameWidth;
    device.height = orvanta::bench::kFrameHeight;
    device.buffers = 3;
    sim::add_device(1, device);
    // The picture comes from the same 8-bit frame that BM_ConvertFastAlone converts, so both
    // benchmarks demosaic the same pixels.
    sim::set_fixed_picture(1, mosaic_bytes(8));
    auto camera = std::make_shared<orvanta::CameraGalaxy>(1, 20000, 0);
    if (camera->open() != 0) {
        state.SkipWithError("camera did not open");
        return;
    }
    // The null sink discards the source's log messages, which keeps terminal output out of the
    // timing.
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    cm::GalaxyVideoSource source(camera, cm::VideoParams{width, height, 30, "RGB"}, logger, 1.0, "", 0, "bench");
    CountingHandler handler;
    source.set_handler(&handler);
    source.resume_video();
    for (auto _ : state) {
        source.turn();
    }
    // Each turn has to deliver exactly one frame. A turn without one would skip work and pull the
    // average down, so a mismatch voids the result.
    if (handler.frames != static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("frames were dropped");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConvertFastAlone(benchmark::State& state) {
    const uint64_t width = static_cast<uint64_t>(state.range(0));
    const uint64_t height = static_cast<uint64_t>(state.range(1));
    const orvanta::image::Image& in = orvanta::bench::frame(8);
    // The output image and the converter live outside the loop, so their construction is not timed
    // and each iteration converts into the same image.
    orvanta::image::Image out;
    orvanta::image::Bayer2RGBConverter converter;
    for (auto _ : state) {
        converter.convert_fast(in, out, width, height, 1.0);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations());
}

// Args become range(0) and range(1), width then height. Both benchmarks need the same pairs for
// their rows to be compared size by size; the difference is what the source adds to the
// conversion.
BENCHMARK(BM_SourceTurn)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertFastAlone)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace
