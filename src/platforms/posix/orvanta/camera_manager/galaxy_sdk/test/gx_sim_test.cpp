// The camera-SDK simulator's own behaviour: what the driver's tests and the
// whole-program runs rely on.

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"

namespace {

namespace gx = orvanta::gx;
namespace sim = orvanta::gx_sim;

// Checks the simulated camera through the same SDK calls a driver makes, and through the
// simulator's own helpers for mosaics, devices and counts. A device must be registered, directly
// or from a JSON file, before it can be opened. Frames then follow one cycle: a trigger, a dequeue
// that hands out a buffer, and a queue call that gives it back. The simulator's state is shared by
// the whole process, so the fixture resets it around each test.
constexpr gx::GX_FEATURE_ID TRIGGER = 0x70000BBE;
constexpr gx::GX_FEATURE_ID PIXEL_FORMAT = 0x300003F6;

class GxSim : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override { sim::reset(); }

    // Brings a device to the streaming state in the order init, open, format, stream on. The
    // checks are EXPECT because gtest's ASSERT macros only work in functions returning void, so a
    // failure here does not stop the calling test.
    gx::GX_DEV_HANDLE open(uint32_t index, int64_t format) {
        gx::GX_DEV_HANDLE handle = nullptr;
        EXPECT_EQ(gx::GXInitLib(), 0);
        EXPECT_EQ(gx::GXOpenDeviceByIndex(index, &handle), 0);
        EXPECT_EQ(gx::GXSetEnum(handle, PIXEL_FORMAT, format), 0);
        EXPECT_EQ(gx::GXStreamOn(handle), 0);
        return handle;
    }
};

TEST_F(GxSim, MosaicLayout) {
    // rggb at 12 bits: samples are little-endian u16 scaled by 16; the first
    // four samples carry the counter's bytes.
    const auto m = sim::mosaic(16, 2, 0x01100011, 0x04030201);
    ASSERT_EQ(m.size(), 16u * 2u * 2u);
    for (int i = 0; i < 4; ++i) {
        // The counter goes in low byte first: 0x04030201 gives samples 1, 2, 3, 4. These are not
        // scaled by 16, so each high byte is 0.
        EXPECT_EQ(m[2 * i], i + 1);
        EXPECT_EQ(m[2 * i + 1], 0);
    }
    // Row 1, column 1 of the first stripe (white) is blue: 255 << 4.
    const size_t at = (16 + 1) * 2;
    // Sample 17 starts at byte 34. 255 << 4 is 4080, or 0x0FF0, stored as 0xF0 then 0x0F.
    EXPECT_EQ(m[at] | (m[at + 1] << 8), 255 << 4);
    // 8 bits, one byte per sample; the last stripe is 16 in every channel.
    const auto e = sim::mosaic(16, 2, 0x01080008, 0);
    ASSERT_EQ(e.size(), 32u);
    EXPECT_EQ(e[15], 16);
    // A pixel format the simulator does not draw gives an empty mosaic rather than an error.
    EXPECT_TRUE(sim::mosaic(16, 2, 0x01080001, 0).empty());
}

TEST_F(GxSim, FramesNeedATriggerAndAFreeBuffer) {
    sim::DeviceConfig config;
    config.pixel_formats = {0x01080009};
    config.buffers = 2;
    sim::add_device(1, config);
    gx::GX_DEV_HANDLE handle = open(1, 0x01080009);
    gx::GX_FRAME_BUFFER* frame = nullptr;
    // Nothing has been triggered yet, so the dequeue runs out its short timeout.
    EXPECT_EQ(gx::GXDQBuf(handle, &frame, 10), gx::GX_STATUS_TIMEOUT);
    gx::GX_FRAME_BUFFER* held[2] = {};
    for (auto*& f : held) {
        ASSERT_EQ(gx::GXSendCommand(handle, TRIGGER), 0);
        ASSERT_EQ(gx::GXDQBuf(handle, &f, 1000), 0);
    }
    // The configuration sets no size, so this also pins the default of 64x48 at one byte per
    // sample.
    EXPECT_EQ(held[1]->image_size, 64 * 48);
    // Counting starts at 0, so the second frame carries 1 in its first sample.
    EXPECT_EQ(static_cast<uint8_t*>(held[1]->image_data)[0], 1) << "frame counter";
    ASSERT_EQ(gx::GXSendCommand(handle, TRIGGER), 0);
    // Both buffers are held, so a triggered frame has nowhere to go: the status is BUSY, not
    // TIMEOUT.
    EXPECT_EQ(gx::GXDQBuf(handle, &frame, 1000), gx::GX_STATUS_BUSY);
    EXPECT_EQ(gx::GXQBuf(handle, held[0]), 0);
    // A buffer can be given back once only; the second attempt is refused.
    EXPECT_EQ(gx::GXQBuf(handle, held[0]), gx::GX_STATUS_INVALID_PARAMETER);
    // No new trigger is sent here: the one that met BUSY is still pending and is served once a
    // buffer is free.
    EXPECT_EQ(gx::GXDQBuf(handle, &frame, 1000), 0);
    // Two held frames and the late one make 3; the timeout and the BUSY dequeue count for nothing.
    EXPECT_EQ(sim::frames_made(1), 3u);
}

TEST_F(GxSim, QueueingWhileAnotherThreadDequeues) {
    sim::DeviceConfig config;
    config.pixel_formats = {0x01080009};
    config.buffers = 3;
    sim::add_device(1, config);
    gx::GX_DEV_HANDLE handle = open(1, 0x01080009);
    std::mutex mutex;
    std::deque<gx::GX_FRAME_BUFFER*> handed;
    std::atomic<bool> done{false};
    // One thread dequeues, another gives the buffers back, as the machine-
    // vision source's loop and its photos' owners do.
    std::thread returner([&] {
        int returned = 0;
        while (returned < 200) {
            gx::GX_FRAME_BUFFER* f = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!handed.empty()) {
                    f = handed.front();
                    handed.pop_front();
                }
            }
            if (f != nullptr) {
                // Called outside the lock, which guards only the deque, so that it can overlap the
                // other thread's dequeue inside the simulator.
                EXPECT_EQ(gx::GXQBuf(handle, f), 0);
                ++returned;
            } else if (done.load()) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int dequeued = 0;
    while (dequeued < 200) {
        gx::GX_FRAME_BUFFER* f = nullptr;
        ASSERT_EQ(gx::GXSendCommand(handle, TRIGGER), 0);
        const gx::GX_STATUS status = gx::GXDQBuf(handle, &f, 1000);
        // All three buffers are out. The retry sends another trigger, although the earlier one may
        // still be pending.
        if (status == gx::GX_STATUS_BUSY) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(status, 0);
        std::lock_guard<std::mutex> lock(mutex);
        handed.push_back(f);
        ++dequeued;
    }
    done.store(true);
    returner.join();
    EXPECT_EQ(sim::free_buffers(1), 3u);
    // Triggers repeated after a BUSY must not add up to extra frames.
    EXPECT_EQ(sim::frames_made(1), 200u);
}

TEST_F(GxSim, DevicesFromTheFileThatTheEnvironmentNames) {
    char path[] = "/tmp/gx_sim_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // library reads it. Formats may be hex strings or plain numbers: 17825809 is 0x01100011.
    std::ofstream(path) << R"({"devices": [{"index": 3, "vendor": "V", "model": "M", "serial": "S",
        "pixel_formats": ["0x01080009", 17825809], "width": 32, "height": 16, "exposure": 500, "gain": 2,
        "buffers": 2}]})";
    setenv(sim::CONFIG_ENV, path, 1);
    gx::GX_DEV_HANDLE handle = nullptr;
    ASSERT_EQ(gx::GXInitLib(), 0);
    // Variable and file go away before the device is opened, which shows that initialisation alone
    // reads them.
    unsetenv(sim::CONFIG_ENV);
    std::remove(path);
    ASSERT_EQ(gx::GXOpenDeviceByIndex(3, &handle), 0);
    uint32_t n = 0;
    ASSERT_EQ(gx::GXGetEnumEntryNums(handle, PIXEL_FORMAT, &n), 0);
    ASSERT_EQ(n, 2u);
    gx::GX_ENUM_DESCRIPTION entries[2];
    // The size is passed in bytes, not entries.
    size_t size = sizeof(entries);
    ASSERT_EQ(gx::GXGetEnumDescription(handle, PIXEL_FORMAT, entries, &size), 0);
    EXPECT_EQ(entries[0].value, 0x01080009);
    EXPECT_EQ(entries[1].value, 0x01100011);
    char text[16];
    size_t length = sizeof(text);
    ASSERT_EQ(gx::GXGetString(handle, 0x50000001, text, &length), 0);
    EXPECT_STREQ(text, "M");
    // The returned length counts the terminating null: "M" takes 2.
    EXPECT_EQ(length, 2u);
    EXPECT_FALSE(sim::load_devices("/nonexistent/devices.json"));
}

}  // namespace
