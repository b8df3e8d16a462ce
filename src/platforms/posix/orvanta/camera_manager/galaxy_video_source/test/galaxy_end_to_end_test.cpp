// A simulated machine-vision camera driven through the video manager: its
// photo is a Bayer raw image file that the converter and an independent JPEG
// decoder read, and its live frames reach a service.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"
#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"
#include "orvanta/camera_manager/video_manager/test/camera_fakes.h"
#include "orvanta/camera_manager/video_manager/video_manager.h"
#include "orvanta/image/test/test_files.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace sim = orvanta::gx_sim;
namespace ct = orvanta::camera_test;
using orvanta::image::test::TempDir;

// Runs one simulated camera through the whole chain, from device to video manager to a service and
// a photo file. The manager gets a source factory, a camera instance and a service factory before
// the camera is made active and updated. Live frames and the photo then arrive asynchronously, so
// the test polls for both. The photo is read back as a raw image and also converted by a separate
// program. Destroying the manager must leave the device with its full set of buffers.
TEST(GalaxyEndToEnd, PhotoAndLiveFramesThroughTheVideoManager) {
    sim::reset();
    sim::DeviceConfig device;
    device.vendor = "Maker";
    device.model = "MV-9";
    device.serial = "SN7";
    device.pixel_formats = {0x01080009, 0x01100011};
    device.width = 64;
    device.height = 48;
    // Index 3 has to match the instance string "3" below, which the factory parses into the device
    // index.
    sim::add_device(3, device);

    orvanta::test::LogCapture log;
    TempDir dir;
    ct::VehicleLink vehicle;
    orvanta::event_system::EventProcessorAlloc<8> main_loop;
    vehicle.add_to(main_loop);
    auto vm = std::make_unique<cm::VideoManager>(vehicle.payload, dir.path(), 0);

    cm::CameraInfo info;
    info.name = "mvcam";
    info.image_width = 64;
    info.image_height = 48;
    // A rate of 100 puts a tick every 10 ms, so frames arrive quickly. The 32x24 video is smaller
    // than the 64x48 sensor.
    info.video = {32, 24, 100, "RGB"};
    info.product_id = 0x0B22;
    ASSERT_TRUE(vm->add_video_source_factory(
        std::make_unique<cm::GalaxyVideoSourceFactory>(info, 12, 20000, "", 1.0, 0)));
    ASSERT_TRUE(vm->add_camera_instance(0, 0x0B22, "3"));
    auto services = std::make_unique<ct::FakeServiceFactory>(0, 0x0B22, "Recorder");
    // Taken before the move, since the manager owns the factory afterwards; it must not be used
    // once the manager is gone.
    ct::FakeServiceFactory* recorder = services.get();
    ASSERT_TRUE(vm->add_video_service_factory(std::move(services)));
    ASSERT_TRUE(vm->set_camera_active(0, 0x0B22));
    vm->update(0, main_loop);
    ASSERT_TRUE(recorder->asked(1));
    ASSERT_EQ(recorder->made.size(), 1u);

    // A second frame shows that the loop goes on after its first turn.
    ASSERT_TRUE(ct::wait_until([&] { return recorder->made[0]->pushed().size() >= 2; }));
    for (const ct::PushedFrame& f : recorder->made[0]->pushed()) {
        EXPECT_NE(f.pixels, nullptr);
    }

    // The values come back in the path: 9 as the file name's "00009.", 0x2A as the folder
    // "0000002A", and 4 as the folder below it.
    const auto photo_request = ct::take_photo_record(9, 0x2A, 4);
    orvanta::msgs::vorlan::camera_manager_message message;
    message.camera_type = 3;
    // Points into photo_request, which must therefore outlive the call.
    message.message = {photo_request.data(), static_cast<uint32_t>(photo_request.size())};
    vm->handle_camera_message(message);
    ASSERT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "00009.").size() == 1; }));
    const std::string path = ct::files_starting(dir.path(), "00009.")[0];
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), dir.path() + "/0000002A/4/photo/0");
    // A photo appears under its name only once it is written whole.
    orvanta::image::Image back(path, false);
    EXPECT_EQ(back.format, "rggb");
    EXPECT_EQ(back.header.bit_depth, 12);
    // The photo keeps the sensor's width, not the 32 of the video.
    EXPECT_EQ(back.header.width, 64u);
    EXPECT_EQ(back.metadata.at("dev_model"), "MV-9");
    // The source does not set this key in make_image; it is added on the way to the file.
    EXPECT_TRUE(back.metadata.contains("cam_att_q"));

    const std::string jpeg = dir.path("photo.jpg");
    ASSERT_EQ(orvanta::image::test::run_program({ORAW_CONVERT, "-i", path, "-o", jpeg}), 0);
    const auto decoded = orvanta::image::test::decode_jpeg(jpeg, dir.path("photo.pnm"));
    EXPECT_EQ(decoded.width, 64u);
    EXPECT_EQ(decoded.height, 48u);
    EXPECT_EQ(decoded.channels, 3u);

    // Comes before the count, because an image gives its buffer back only when it is destroyed.
    vm.reset();
    EXPECT_EQ(sim::free_buffers(3), device.buffers);
    // There is no fixture here to clear the simulator's shared state for later tests.
    sim::reset();
}

}  // namespace
