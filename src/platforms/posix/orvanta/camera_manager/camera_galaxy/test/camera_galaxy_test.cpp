/*
 * Exercises the camera class against a simulated SDK that records each call and can be told to
 * fail a chosen one. A test registers a device, opens a camera on it and then checks the results,
 * the printed lines and the recorded calls. The simulator and the time source are global, so the
 * fixture resets them around each test. A derived fixture starts with an open camera, an empty
 * call record and a fixed clock for the tests of frames and closing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/camera_manager/camera_galaxy/camera_galaxy.h"
#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"
#include "support/capture_stdout.h"
#include "orvanta/tasks/tasks.h"

namespace {

using orvanta::CameraGalaxy;
using orvanta::GX_FRAME_BUFFER;
using orvanta::gx_sim::Call;
using orvanta::test::capture_stdout;
namespace gx = orvanta::gx;
namespace sim = orvanta::gx_sim;

// The letters give the start of the colour order and the number gives the depth: RG is rggb, BG is
// bggr and GR is grbg in the table of the code under test.
constexpr int64_t RG8 = 0x01080009;
constexpr int64_t RG10 = 0x0110000D;
constexpr int64_t RG12 = 0x01100011;
constexpr int64_t RG16 = 0x0110002F;
constexpr int64_t BG12 = 0x01100013;
constexpr int64_t GR16 = 0x0110002E;
// Not in the Bayer table, so open passes over it.
constexpr int64_t MONO8 = 0x01080001;

// A fixed clock turns the expected timestamps into plain sums on top of this value.
constexpr int64_t NOW = 10000000;
int64_t fixed_now() { return NOW; }

class CameraGalaxyTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // Runs after a failed test too, so a fixed clock or an injected failure does not leak into the
    // next one.
    void TearDown() override {
        orvanta::set_time_source(nullptr);
        sim::reset();
    }

    // The fixed identity makes the connection line the same in each test that prints it, so it can
    // be compared as a whole.
    static sim::DeviceConfig device(std::vector<int64_t> formats) {
        sim::DeviceConfig c;
        c.vendor = "Maker";
        c.model = "MV-1";
        c.serial = "SN42";
        c.pixel_formats = std::move(formats);
        c.width = 16;
        c.height = 8;
        return c;
    }
    // The calls that write to the camera.
    static std::vector<Call> writes() {
        std::vector<Call> out;
        for (const Call& c : sim::calls()) {
            // Reads such as GXGetString are left out, so an empty result means that no setting,
            // command or stream start was sent.
            if (c.call.rfind("GXSet", 0) == 0 || c.call == "GXSendCommand" || c.call == "GXStreamOn") {
                out.push_back(c);
            }
        }
        return out;
    }
};

TEST_F(CameraGalaxyTest, OpenRunsTheWholeSequenceInOrder) {
    sim::add_device(3, device({RG8, RG12}));
    CameraGalaxy camera(3, 30000.5, 100);
    camera.set_depth(12);
    // A value the test does not expect, so the check below fails if the lambda does not store a
    // result.
    int result = -2;
    const std::string out = capture_stdout([&] { result = camera.open(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "connected, vendor=Maker model=MV-1 serial_number=SN42\n");
    // Each entry holds the call, the feature and the value. Comparing the full list catches a
    // missing, additional or reordered call. The 512 is 1 << (12 - 3) for the depth of 12.
    const std::vector<Call> want = {
        {"GXInitLib", 0, 0},
        {"GXOpenDeviceByIndex", 0, 3},
        {"GXGetString", 0x50000000, 0},
        {"GXGetString", 0x50000001, 0},
        {"GXGetString", 0x50000004, 0},
        {"GXGetEnumEntryNums", 0x300003F6, 0},
        {"GXGetEnumDescription", 0x300003F6, 0},
        {"GXSetEnum", 0x30001B58, 0},
        {"GXSendCommand", 0x70001B59, 0},
        {"GXSetEnum", 0x300003F6, static_cast<double>(RG12)},
        {"GXSetInt", 0x10001776, 512},
        {"GXSetEnum", 0x30000BC2, 1},
        {"GXSetFloat", 0x2000177F, 30000.5},
        {"GXSetEnum", 0x30001388, 1},
        {"GXSetEnum", 0x30000BC5, 0},
        {"GXSetEnum", 0x30000BBD, 1},
        {"GXSetEnum", 0x30000BC7, 1},
        {"GXStreamOn", 0, 0},
    };
    EXPECT_EQ(sim::calls(), want);
    EXPECT_EQ(camera.get_pixel_format(), "rggb");
    EXPECT_EQ(camera.get_vendor(), "Maker");
    EXPECT_EQ(camera.get_model(), "MV-1");
    EXPECT_EQ(camera.get_device_serial(), "SN42");

    // Again: the SDK is not initialised and the device not opened twice.
    sim::clear_calls();
    capture_stdout([&] { result = camera.open(); });
    EXPECT_EQ(result, 0);
    // Starting at the first string read shows that initialisation and device opening were skipped;
    // ending at the stream start shows that the rest ran again.
    const auto again = sim::calls();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.front(), (Call{"GXGetString", 0x50000000, 0}));
    EXPECT_EQ(again.back(), (Call{"GXStreamOn", 0, 0}));
}

TEST_F(CameraGalaxyTest, FormatChoiceAndExpectedGrey) {
    const struct {
        const char* label;
        std::vector<int64_t> formats;
        int depth;
        int result;
        int64_t chosen;
        const char* pattern;
        int64_t grey;
    } cases[] = {
        {"depth 8", {RG8, RG12}, 8, 0, RG8, "rggb", 32},
        {"depth 10", {RG10}, 10, 0, RG10, "rggb", 128},
        {"depth 16", {RG16}, 16, 0, RG16, "rggb", 8192},
        {"the pattern of the last Bayer entry", {BG12, RG8, GR16}, 12, 0, BG12, "grbg", 512},
        {"depth 14", {RG8, RG12}, 14, -1, 0, "rggb", 0},
        {"mono only", {MONO8}, 8, -1, 0, "rggb", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::reset();
        sim::add_device(1, device(c.formats));
        CameraGalaxy camera(1, 1000, 0);
        camera.set_depth(c.depth);
        int result = -2;
        const std::string out = capture_stdout([&] { result = camera.open(); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(camera.get_pixel_format(), c.pattern);
        EXPECT_EQ(out, "connected, vendor=Maker model=MV-1 serial_number=SN42\n");
        const auto w = writes();
        // open returns -1 before it loads the default parameters, so the record of writes stays
        // empty.
        if (c.result != 0) {
            EXPECT_TRUE(w.empty()) << "nothing is written to a camera without the format";
            continue;
        }
        // The first two writes select and load the parameter set, so the pixel format is at index
        // 2 and the expected grey at index 3. The size is asserted because indexing a shorter
        // vector would be undefined.
        ASSERT_GE(w.size(), 4u);
        EXPECT_EQ(w[2], (Call{"GXSetEnum", 0x300003F6, static_cast<double>(c.chosen)}));
        // The expected grey is 2 to the power of depth - 3, an eighth of the value range: 32 of
        // 256 at depth 8 and 8192 of 65536 at depth 16.
        EXPECT_EQ(w[3], (Call{"GXSetInt", 0x10001776, static_cast<double>(c.grey)}));
    }
}

TEST_F(CameraGalaxyTest, EachCheckedStepsFailureGivesItsLineAndStatus) {
    const struct {
        const char* call;
        gx::GX_FEATURE_ID feature;
        int status;
        const char* line;  // after the identity line where that is printed
    } cases[] = {
        {"GXInitLib", 0, -13, "ERROR: init lib: -13\n"},
        {"GXOpenDeviceByIndex", 0, -3, "ERROR: open device 3: -3\n"},
        {"GXGetEnumEntryNums", 0, -12, ""},
        {"GXGetEnumDescription", 0, -5, ""},
        {"GXSendCommand", 0x70001B59, -1, "ERROR: Reset to DEFAULT camera params: -1\n"},
        {"GXSetEnum", 0x300003F6, -4, "ERROR: set pixel format: -4\n"},
        {"GXStreamOn", 0, -6, "ERROR: stream on: -6\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        sim::reset();
        sim::add_device(3, device({RG8}));
        // The feature aims the failure at one call. GXSetEnum runs first for the parameter set
        // selector, whose status open ignores, so the pixel format case has to name its feature.
        sim::inject_status(c.call, c.status, c.feature);
        CameraGalaxy camera(3, 1000, 0);
        // Starts at 0 because each case expects a nonzero status.
        int result = 0;
        const std::string out = capture_stdout([&] { result = camera.open(); });
        EXPECT_EQ(result, c.status);
        // The identity line is printed once the device is open, so only failures of the first two
        // steps come without it.
        const bool identified = std::string(c.call) != "GXInitLib" && std::string(c.call) != "GXOpenDeviceByIndex";
        EXPECT_EQ(out, (identified ? "connected, vendor=Maker model=MV-1 serial_number=SN42\n" : std::string()) +
                           c.line);
    }
    // The settings after the format are best effort.
    sim::reset();
    sim::add_device(3, device({RG8}));
    sim::inject_status("GXSetInt", -12, 0x10001776);
    // Given without a feature, unlike the line above; the maximum exposure time is the one float
    // that open writes.
    sim::inject_status("GXSetFloat", -12);
    CameraGalaxy camera(3, 1000, 0);
    capture_stdout([&] { EXPECT_EQ(camera.open(), 0); });
}

class OpenCamera : public CameraGalaxyTest {
protected:
    void SetUp() override {
        CameraGalaxyTest::SetUp();
        sim::DeviceConfig c = device({RG8});
        c.exposure = 2000;
        c.gain = 3.5;
        sim::add_device(2, c);
        capture_stdout([&] { ASSERT_EQ(camera.open(), 0); });
        // Drops the calls made by open, so that tests can index the record from their own first
        // call.
        sim::clear_calls();
        orvanta::set_time_source(fixed_now);
    }
    // Device index, maximum exposure time and shutter time. It can be constructed before the
    // device is registered because the constructor does not call the SDK.
    CameraGalaxy camera{2, 1000, 100};
};

TEST_F(OpenCamera, AFrameIsStampedAtTheMiddleOfItsExposure) {
    int64_t ts = 0;
    GX_FRAME_BUFFER* frame = nullptr;
    ASSERT_EQ(camera.get_frame(ts, frame), 0);
    ASSERT_NE(frame, nullptr);
    // Half of the shutter time 100 plus the exposure 2000.
    EXPECT_EQ(ts, NOW + 1050);
    EXPECT_EQ(camera.get_exp_time(), 2000);
    EXPECT_EQ(camera.get_gain(), 3.5);
    EXPECT_EQ(frame->width, 16);
    EXPECT_EQ(frame->height, 8);
    // 16 * 8 pixels at one byte each.
    EXPECT_EQ(frame->image_size, 128);
    // One of four buffers is held by the caller until release_frame puts it back in the queue.
    EXPECT_EQ(sim::free_buffers(2), 3u);
    EXPECT_EQ(camera.release_frame(frame), 0);
    EXPECT_EQ(sim::free_buffers(2), 4u);
    EXPECT_EQ(sim::calls()[0], (Call{"GXSendCommand", 0x70000BBE, 0}));
    // The 1000 is FRAME_TIMEOUT_MS, and its place after the trigger shows the order of the two
    // calls.
    EXPECT_EQ(sim::calls()[1], (Call{"GXDQBuf", 0, 1000}));

    // 100 + 1901 = 2001: the half rounds to nearest.
    sim::reset();
    sim::DeviceConfig c = device({RG8});
    c.exposure = 1901;
    sim::add_device(2, c);
    // A new object goes through the full open sequence, whereas the fixture's camera still holds
    // its handle from before the reset.
    CameraGalaxy odd(2, 1000, 100);
    capture_stdout([&] { ASSERT_EQ(odd.open(), 0); });
    ASSERT_EQ(odd.get_frame(ts, frame), 0);
    // 2001 * 0.5 = 1000.5, which lround takes to 1001; truncation would give 1000.
    EXPECT_EQ(ts, NOW + 1001);
    odd.release_frame(frame);
}

TEST_F(OpenCamera, AnUnreadableExposureKeepsThePreTriggerTime) {
    // Limited to the exposure, so the trigger and the dequeue still succeed and the frame is
    // delivered.
    sim::inject_status("GXGetFloat", -12, CameraGalaxy::EXPOSURE_TIME);
    int64_t ts = 0;
    GX_FRAME_BUFFER* frame = nullptr;
    ASSERT_EQ(camera.get_frame(ts, frame), 0);
    EXPECT_EQ(ts, NOW);
    ASSERT_NE(frame, nullptr);
    camera.release_frame(frame);
}

TEST_F(OpenCamera, FailuresHoldNoBuffer) {
    const struct {
        const char* label;
        const char* call;
        gx::GX_FEATURE_ID feature;
        int status;
        const char* line;
    } cases[] = {
        {"trigger", "GXSendCommand", CameraGalaxy::TRIGGER_SOFTWARE, -6, "CameraGalaxy: Soft trigger failed. Error: -6\n"},
        {"dequeue", "GXDQBuf", 0, -14, "CameraGalaxy: Failed to get frame. Error -14\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The dequeue case needs a working trigger, so it relies on the trigger failure of the
        // first case being used up.
        sim::inject_status(c.call, c.status, c.feature);
        int64_t ts = 0;
        GX_FRAME_BUFFER* frame = nullptr;
        int result = 0;
        EXPECT_EQ(capture_stdout([&] { result = camera.get_frame(ts, frame); }), c.line);
        EXPECT_EQ(result, c.status);
        // Neither failure may cost a buffer, or repeated errors would drain the queue.
        EXPECT_EQ(sim::free_buffers(2), 4u);
    }
    // An incomplete frame: its status, and the buffer is back in the queue.
    sim::inject_frame_status(gx::GX_FRAME_STATUS_INCOMPLETE);
    // Unlike the two cases above, a buffer was dequeued here, so get_frame itself has to queue it
    // again and clear the pointer.
    int64_t ts = 0;
    GX_FRAME_BUFFER* frame = nullptr;
    EXPECT_EQ(camera.get_frame(ts, frame), gx::GX_FRAME_STATUS_INCOMPLETE);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(sim::free_buffers(2), 4u);
    EXPECT_EQ(sim::calls().back().call, "GXQBuf");
}

TEST_F(CameraGalaxyTest, WithoutADeviceFramesAreRefusedWithoutCallingTheSdk) {
    CameraGalaxy camera(1, 1000, 0);
    int64_t ts = 0;
    GX_FRAME_BUFFER* frame = nullptr;
    EXPECT_EQ(camera.get_frame(ts, frame), gx::GX_STATUS_INVALID_HANDLE);
    // Never came from the SDK; release_frame refuses on the missing device before it passes the
    // pointer on.
    GX_FRAME_BUFFER stray{};
    EXPECT_EQ(camera.release_frame(&stray), gx::GX_STATUS_INVALID_HANDLE);
    // An empty record proves that the status comes from the camera class itself and not from the
    // simulator.
    EXPECT_TRUE(sim::calls().empty());
}

TEST_F(OpenCamera, CloseStopsClosesAndReleasesTheSdk) {
    EXPECT_EQ(camera.close(), 0);
    // The exact list fixes the order: stream, then device, then library.
    EXPECT_EQ(sim::calls(), (std::vector<Call>{{"GXStreamOff", 0, 0}, {"GXCloseDevice", 0, 0}, {"GXCloseLib", 0, 0}}));
    EXPECT_FALSE(sim::library_initialised());
    int64_t ts = 0;
    GX_FRAME_BUFFER* frame = nullptr;
    // Closing cleared the handle, so the camera refuses frames just like one that was never
    // opened.
    EXPECT_EQ(camera.get_frame(ts, frame), gx::GX_STATUS_INVALID_HANDLE);
}

TEST_F(OpenCamera, ACloseFailureStopsThere) {
    sim::inject_status("GXCloseDevice", -8);
    EXPECT_EQ(camera.close(), -8);
    // The library stays initialised because close returns before GXCloseLib, which the last
    // recorded call confirms.
    EXPECT_TRUE(sim::library_initialised());
    EXPECT_EQ(sim::calls().back().call, "GXCloseDevice");
}

TEST_F(CameraGalaxyTest, ListDevicesRefreshesTheSdksList) {
    sim::add_device(1, device({RG8}));
    sim::add_device(2, device({RG8}));
    // list_devices is static and does not initialise the SDK, so the test does it and then removes
    // that call from the record.
    ASSERT_EQ(gx::GXInitLib(), 0);
    sim::clear_calls();
    EXPECT_EQ(CameraGalaxy::list_devices(), 0);
    EXPECT_EQ(sim::calls(), (std::vector<Call>{{"GXUpdateDeviceList", 0, 1000}, {"GXGetAllDeviceBaseInfo", 0, 0}}));

    sim::reset();
    ASSERT_EQ(gx::GXInitLib(), 0);
    sim::clear_calls();
    EXPECT_EQ(CameraGalaxy::list_devices(), 0);
    // Without devices only the list update runs; the query for the device details is skipped.
    EXPECT_EQ(sim::calls().size(), 1u);
    sim::inject_status("GXUpdateDeviceList", -14);
    EXPECT_EQ(CameraGalaxy::list_devices(), -14);
}

TEST_F(CameraGalaxyTest, StringsAreBoundedByTheBufferAndEndAtTheFirstZero) {
    sim::DeviceConfig c = device({RG8});
    // The explicit length keeps the zero byte and the text behind it, which a plain literal would
    // lose at the zero.
    c.vendor = std::string("AB\0CD", 5);
    c.model = std::string(300, 'm');
    sim::add_device(1, c);
    CameraGalaxy camera(1, 1000, 0);
    capture_stdout([&] { ASSERT_EQ(camera.open(), 0); });
    EXPECT_EQ(camera.get_vendor(), "AB");
    // The buffer has 256 bytes, and the last one is set aside for the terminator.
    EXPECT_EQ(camera.get_model(), std::string(255, 'm'));

    const struct {
        size_t reported;
        // The reported size counts the terminator: 3 leaves two characters, while 0 and 1 leave
        // none. 100000 is limited to the buffer, where the zero after "SN42" ends the text.
        std::string want;
    } cases[] = {{0, ""}, {1, ""}, {3, "SN"}, {5, "SN42"}, {100000, "SN42"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reported);
        sim::inject_string_size(k.reported);
        // Not empty, so the cases that expect an empty text prove that the old value was replaced.
        std::string value = "old";
        EXPECT_EQ(camera.get_string(CameraGalaxy::DEVICE_SERIAL_NUMBER, value), 0);
        EXPECT_EQ(value, k.want);
    }
    sim::inject_status("GXGetString", -12);
    std::string kept = "kept";
    EXPECT_EQ(camera.get_string(CameraGalaxy::DEVICE_SERIAL_NUMBER, kept), -12);
    EXPECT_EQ(kept, "kept");
}

}  // namespace
