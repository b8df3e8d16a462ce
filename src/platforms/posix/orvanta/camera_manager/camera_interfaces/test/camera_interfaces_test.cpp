/*
 * Checks the type names, the cutting of long names, the still-image refusals of the source base,
 * and the consumer's traffic over its pipe in both directions. Small subclasses fill in the pure
 * virtual methods with empty bodies or recorders. No task is started: the pipe test plays the
 * event loop itself by calling on_event on the end that has something to read.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace nd = orvanta::net_device;

TEST(CameraType2Str, Names) {
    const struct {
        uint8_t type;
        // Type 3 is a destination for every running camera, not a camera, so it has no name of its
        // own.
        const char* name;
    } cases[] = {{0, "gimbal"}, {1, "fpv"}, {2, "land"}, {3, "Unknown type"}, {200, "Unknown type"}};
    for (const auto& c : cases) {
        // Without the cast the uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(cm::camera_type2str(c.type), c.name);
    }
}

// A source that takes no still images: only the operations it must have.
class PlainSource : public cm::VideoSource {
public:
    using VideoSource::VideoSource;
    void run() override {}
    void set_handler(cm::VideoSourceHandler*) override {}
    void pause_video() override {}
    void resume_video() override {}
};

TEST(VideoSource, NameIsCutTo31CharactersAndTheTaskNamePointsToIt) {
    const std::string n31(31, 'a');
    // The kept 31 characters and the cut tail differ, so the expected value shows that the front
    // of the name survives.
    const std::string n40 = std::string(31, 'b') + "123456789";
    const struct {
        std::string given;
        std::string kept;
    } cases[] = {{"land", "land"}, {n31, n31}, {std::string(32, 'c'), std::string(31, 'c')}, {n40, std::string(31, 'b')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        PlainSource source(c.given, 2);
        EXPECT_EQ(std::string(source.get_name()), c.kept);
        // Compares addresses rather than text: the task must point into the source's own buffer,
        // not at the string passed in.
        EXPECT_EQ(source.name, source.get_name());
        EXPECT_EQ(source.get_camera_type(), 2);
    }
}

TEST(VideoSource, WithoutStillImagesTheBaseRefusesTriggeredModeAndPhotos) {
    PlainSource source("fpv", 1);
    EXPECT_EQ(source.set_triggered_mode(true), -1);
    EXPECT_EQ(source.set_triggered_mode(false), -1);
    // An arbitrary value that must come back unchanged, as proof that the refusal does not write a
    // time stamp.
    int64_t ts = 77;
    EXPECT_EQ(source.take_photo(ts), nullptr);
    EXPECT_EQ(ts, 77);
}

class RecordingConsumer : public cm::VideoConsumer {
public:
    using VideoConsumer::VideoConsumer;
    using VideoConsumer::send_message;
    void run() override {}
    bool is_active() const override { return false; }
    void on_frame(nd::NetDevice&, const nd::Frame& frame) override { frames.push_back(frame.protocol); }
    std::vector<uint8_t> frames;
};

class FrameRecorder : public nd::NetDeviceMessageHandlerI {
public:
    void on_frame(nd::NetDevice&, const nd::Frame& frame) override {
        protocol = frame.protocol;
        src = frame.src;
        dst = frame.dst;
        // The frame carries a pointer and a length, so the bytes are copied to be compared after
        // the call.
        bytes.assign(frame.data.begin(), frame.data.end());
    }
    uint8_t protocol = 0, src = 0, dst = 0;
    std::vector<uint8_t> bytes;
};

TEST(VideoConsumer, TakesThePipeAndSendsRecordsToTheCameraManager) {
    auto [manager_end, service_end] = nd::create_pipe_devices(1024);
    ASSERT_TRUE(manager_end && service_end);
    manager_end->set_address(255);
    service_end->set_address(255);
    // Taken before the move, since service_end is null once the consumer owns the device.
    nd::NetDevice* service_pipe = service_end.get();
    RecordingConsumer consumer(std::move(service_end), std::string(40, 's'));
    EXPECT_EQ(service_pipe->get_handler(), &consumer);
    EXPECT_EQ(&consumer.service_pipe(), service_pipe);
    EXPECT_EQ(std::string(consumer.name), std::string(31, 's'));

    orvanta::msgs::vorlan::heartbeat beat;
    beat.time = 0x0102030405060708;
    ASSERT_EQ(consumer.send_message(6, beat), 0);
    FrameRecorder recorder;
    manager_end->set_handler(&recorder);
    // The record sent above waits in the pipe until this call reads it and hands it to the
    // recorder.
    manager_end->on_event(nd::EVENT_READABLE);
    EXPECT_EQ(recorder.protocol, 6);
    EXPECT_EQ(recorder.src, 255);
    EXPECT_EQ(recorder.dst, 255);
    // The last eight bytes are beat.time, low byte first: 0x08 down to 0x01.
    const std::vector<uint8_t> want = {6, 8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(recorder.bytes, want);

    // A frame the manager sends down reaches the consumer's on_frame.
    const uint8_t payload[1] = {0};
    nd::Frame down;
    down.protocol = 9;
    down.src = 255;
    down.dst = 255;
    down.data = {payload, 1};
    ASSERT_EQ(manager_end->send_raw(down), 0);
    service_pipe->on_event(nd::EVENT_READABLE);
    EXPECT_EQ(consumer.frames, std::vector<uint8_t>{9});
}

}  // namespace
