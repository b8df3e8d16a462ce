#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_fakes.h"
#include "camera_test_support.h"
#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/video_manager/camera_manager.h"
#include "orvanta/image/test/test_files.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"
#include "support/capture_stdout.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"

// The test binary is linked with --wrap=fsync: every sync passes here, which
// notes what was synced (the path of the descriptor) and, while a test sets
// g_fsync_error, fails it.
namespace {
std::mutex g_fsync_mutex;
std::vector<std::string> g_synced;
std::atomic<int> g_fsync_error{0};
}  // namespace
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        std::lock_guard<std::mutex> lock(g_fsync_mutex);
        g_synced.emplace_back(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (const int error = g_fsync_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    return __real_fsync(fd);
}

namespace {

namespace cm = orvanta::camera_manager;
namespace nd = orvanta::net_device;
namespace ct = orvanta::camera_test;
using orvanta::image::test::TempDir;
using spdlog::level::level_enum;

// Frames arriving at the video manager's end of the pipe.
struct VmEnd : nd::NetDeviceMessageHandlerI {
    void on_frame(nd::NetDevice&, const nd::Frame& frame) override {
        frames.push_back({frame.protocol, frame.src, frame.dst, {frame.data.begin(), frame.data.end()}});
    }
    std::vector<ct::PipeFrame> frames;
};

// One camera manager with a fake source and fake services, its pipe's other
// end held by the test in place of the video manager.
class Rig {
public:
    Rig(ct::FakeSourceOptions options, int service_count, uint8_t camera_type = 0, int64_t photo_time_offset = 250)
        : sink(std::make_shared<orvanta::test::CaptureSink>()) {
        auto [vm_end, manager_end] = nd::create_pipe_devices(1024);
        vm_end->set_address(50);
        manager_end->set_address(static_cast<uint8_t>(200 + camera_type));
        auto owned_source = std::make_unique<ct::FakeSource>("cam", camera_type, options);
        source = owned_source.get();
        manager = std::make_unique<cm::CameraManager>(std::move(owned_source), std::move(manager_end), dir.path(),
                                                      orvanta::test::capture_logger("cm", sink), photo_time_offset);
        for (int i = 0; i < service_count; ++i) {
            auto [service_end, manager_side] = nd::create_pipe_devices(1024);
            service_end->set_address(255);
            manager_side->set_address(255);
            auto service = std::make_unique<ct::FakeService>(std::move(service_end), "svc" + std::to_string(i));
            this->services.push_back(service.get());
            EXPECT_TRUE(manager->add_service(std::move(service), std::move(manager_side)));
        }
        _vm_end = std::move(vm_end);
        _vm_end->set_handler(&vm);
        _processor.add_entry(_vm_end.get());
    }
    ~Rig() { stop(); }

    void start() {
        _thread = std::thread([this] { manager->run(); });
    }
    void stop() {
        if (_thread.joinable()) {
            manager->stop();
            _thread.join();
        }
    }

    void send_down(uint8_t protocol, const std::vector<uint8_t>& bytes, uint8_t dst = 255) {
        nd::Frame frame;
        frame.protocol = protocol;
        frame.src = 50;
        frame.dst = dst;
        frame.data = {bytes.data(), bytes.size()};
        ASSERT_EQ(_vm_end->send_raw(frame), 0);
    }
    // Sends a record that every service receives, and waits until all have
    // it (those that read their pipe): whatever was sent before it has been
    // handled by then.
    void sync_services() {
        const auto marker = ct::record(99, {static_cast<uint8_t>(++_syncs)});
        send_down(0, marker);
        ASSERT_TRUE(ct::wait_until([&] {
            for (ct::FakeService* s : services) {
                if (!s->reads_pipe) {
                    continue;
                }
                const auto got = s->received();
                if (got.empty() || got.back().bytes != marker) {
                    return false;
                }
            }
            return true;
        }));
    }
    bool pump_until(const std::function<bool()>& done) {
        return ct::wait_until([&] {
            _processor.process(0);
            return done();
        });
    }
    std::vector<std::string> photos(const std::string& prefix = "") { return ct::files_starting(dir.path(), prefix); }

    TempDir dir;
    std::shared_ptr<orvanta::test::CaptureSink> sink;
    ct::FakeSource* source;
    std::vector<ct::FakeService*> services;
    std::unique_ptr<cm::CameraManager> manager;
    VmEnd vm;

private:
    std::unique_ptr<nd::NetDevicePipe> _vm_end;
    orvanta::event_system::EventProcessorAlloc<1> _processor;
    std::thread _thread;
    int _syncs = 0;
};

ct::FakeSourceOptions quiet_source() {
    ct::FakeSourceOptions options;
    options.emits_frames = false;
    options.plain_photo = true;
    return options;
}

// The services' view of every pipe frame but the sync markers.
std::vector<ct::PipeFrame> without_markers(std::vector<ct::PipeFrame> frames) {
    std::vector<ct::PipeFrame> out;
    for (auto& f : frames) {
        if (f.bytes.empty() || f.bytes[0] != 99) {
            out.push_back(std::move(f));
        }
    }
    return out;
}

struct ManagerPipeCase {
    const char* label;
    std::vector<uint8_t> payload;
    std::vector<const char*> photos;            // prefixes of the photos taken, in request order
    std::vector<std::vector<uint8_t>> service;  // the frame the services get, or none
    const char* error_line;                     // or null
};

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

// A vehicle message acts on each of its records in order: photos are taken,
// time offsets kept, and the other records go on to the services together.
TEST(CameraManagerPipe, EachRecordOfAMessageIsActedOn) {
    const auto state = ct::camera_state_record(1);
    const auto photo7 = ct::take_photo_record(7, 0x2A, 17);
    const ManagerPipeCase cases[] = {
        {"take_photo then camera_state", ct::concat(photo7, state), {"00007."}, {state}, nullptr},
        {"camera_state then take_photo", ct::concat(state, photo7), {"00007."}, {state}, nullptr},
        {"two photos around a state and an offset",
         ct::concat(ct::concat(ct::concat(photo7, state), ct::record(13, std::vector<uint8_t>(8))),
                    ct::take_photo_record(9, 0x2A, 17)),
         {"00007.", "00009."},
         {state},
         nullptr},
        {"a cut record ends the walk", ct::concat(state, cut(photo7, 1)), {}, {state}, nullptr},
        {"shorter than a record header", {2, 12, 0, 0}, {}, {}, nullptr},
        {"shorter than its header says", cut(ct::record(2, std::vector<uint8_t>(12)), 4), {}, {}, nullptr},
        {"take_photo of 11 bytes, then a good one",
         ct::concat(ct::record(2, std::vector<uint8_t>(11)), photo7),
         {"00007."},
         {},
         "Failed to parse take_photo command"},
        {"time_offset of 7 bytes",
         ct::record(13, std::vector<uint8_t>(7)),
         {},
         {},
         "Failed to parse time_offset message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(quiet_source(), 2);
        rig.start();
        rig.send_down(0, c.payload);
        rig.sync_services();
        for (const char* prefix : c.photos) {
            ASSERT_TRUE(ct::wait_until([&] { return rig.photos(prefix).size() == 1; })) << prefix;
        }
        // A later valid request shows whether another photo was ever asked for.
        rig.send_down(0, ct::take_photo_record(8, 0x2A, 17));
        ASSERT_TRUE(ct::wait_until([&] { return rig.photos("00008.").size() == 1; }));
        EXPECT_EQ(rig.source->photos_asked.load(), static_cast<int>(c.photos.size()) + 1);
        for (ct::FakeService* s : rig.services) {
            const auto got = without_markers(s->received());
            ASSERT_EQ(got.size(), c.service.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].bytes, c.service[i]);
            }
        }
        if (c.error_line != nullptr) {
            EXPECT_TRUE(rig.sink->has(level_enum::err, c.error_line));
        }
    }
}

// The camera's thread handles its messages: a pass whose handling throws
// (no memory for it) is told in a line, and the camera goes on.
TEST(CameraManagerPipe, APassThatThrowsIsToldAndTheCameraGoesOn) {
    Rig rig(quiet_source(), 1);
    orvanta::c_callbacks::inject_bad_alloc("camera manager pass", 3);
    rig.start();
    rig.sync_services();
    EXPECT_EQ(orvanta::c_callbacks::injected("camera manager pass"), 3);
    orvanta::c_callbacks::clear_injections();
    EXPECT_EQ(rig.sink->count_containing("The camera's message handling failed and goes on: std::bad_alloc"), 1u);
    rig.stop();
    EXPECT_FALSE(rig.manager->failed());
}

TEST(CameraManagerPipe, OtherRecordsGoToEveryService) {
    Rig rig(quiet_source(), 3);
    rig.start();
    const auto payload = ct::concat(ct::camera_state_record(5), ct::record(42, {1, 2, 3}));
    rig.send_down(0, payload);
    rig.send_down(6, ct::camera_state_record(9));
    rig.sync_services();
    for (ct::FakeService* s : rig.services) {
        const auto got = without_markers(s->received());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].protocol, 0);
        EXPECT_EQ(got[0].src, 255);
        EXPECT_EQ(got[0].dst, 255);
        EXPECT_EQ(got[0].bytes, payload);
        EXPECT_EQ(got[1].protocol, 6);
        EXPECT_EQ(got[1].bytes, ct::camera_state_record(9));
    }
    EXPECT_EQ(rig.source->photos_asked.load(), 0);
}

// A service that never reads its pipe (the marker analyzer, passive on
// every camera but the land camera) is sent none of the vehicle's messages:
// its pipe would fill after some ninety camera states, and every one after
// that would be refused with a line, for as long as the vehicle sends them.
// The services that read theirs get every one.
TEST(CameraManagerPipe, AServiceThatDoesNotReadItsPipeIsSentNothing) {
    Rig rig(quiet_source(), 2);
    rig.services[0]->reads_pipe = false;
    rig.start();
    constexpr int kStates = 400;
    const std::string printed = orvanta::test::capture_stdout([&] {
        for (int i = 0; i < kStates; ++i) {
            rig.send_down(0, ct::camera_state_record(i % 2));
            // The reader keeps up: the pipe between the two holds no more
            // than its 4096 bytes.
            if (i % 50 == 49) {
                rig.sync_services();
            }
        }
        rig.sync_services();
    });
    EXPECT_EQ(printed.find("pipe full"), std::string::npos) << printed;
    EXPECT_TRUE(rig.services[0]->received().empty());
    EXPECT_EQ(without_markers(rig.services[1]->received()).size(), static_cast<size_t>(kStates));
}

TEST(CameraManagerPipe, ServiceRecordsGoUpWithTheManagersAddress) {
    for (uint8_t type : std::initializer_list<uint8_t>{0, 2}) {
        SCOPED_TRACE(static_cast<int>(type));
        Rig rig(quiet_source(), 2, type);
        rig.start();
        rig.services[1]->send_up(6, 255, ct::camera_state_record(3));
        ASSERT_TRUE(rig.pump_until([&] { return !rig.vm.frames.empty(); }));
        EXPECT_EQ(rig.vm.frames[0].protocol, 6);
        EXPECT_EQ(rig.vm.frames[0].src, 200 + type);
        EXPECT_EQ(rig.vm.frames[0].dst, 255);
        EXPECT_EQ(rig.vm.frames[0].bytes, ct::camera_state_record(3));
    }
}

// The loop's passes are made an hour long here: what resumes the source
// within the test's bound is the event that woke the loop, never a pass
// running out.
constexpr long kHourPass = 3600L * 1000000;

TEST(CameraManagerFrames, AllInactivePausesOneActiveResumesWithinAPass) {
    Rig rig(quiet_source(), 2);
    rig.manager->set_pass_limit_us(kHourPass);
    rig.services[0]->active = false;
    rig.services[1]->active = false;
    rig.start();
    ASSERT_TRUE(ct::wait_until([&] { return rig.source->pauses.load() >= 1; }));
    EXPECT_FALSE(rig.source->resumed());
    rig.services[1]->active = true;
    // A frame wakes the loop.
    rig.sync_services();
    rig.send_down(0, ct::record(98, {}));
    ASSERT_TRUE(ct::wait_until([&] { return rig.source->resumed(); }));
}

// A service that begins to want frames on its own thread, after the frame
// that asked for it has passed the loop (a stream or a recording starts as
// the service reads the vehicle's camera state), has them at once: the loop
// looks again when the service says so.
TEST(CameraManagerFrames, AServiceThatBeginsToWantFramesHasThemAtOnce) {
    Rig rig(ct::FakeSourceOptions{}, 2);
    rig.manager->set_pass_limit_us(kHourPass);
    rig.services[0]->active = false;
    rig.services[1]->active = false;
    rig.start();
    ASSERT_TRUE(ct::wait_until([&] { return rig.source->pauses.load() >= 1; }));
    rig.sync_services();
    ASSERT_FALSE(rig.source->resumed());
    rig.services[0]->begin_wanting_frames();
    ASSERT_TRUE(ct::wait_until([&] { return rig.source->resumed(); }));
    ASSERT_TRUE(ct::wait_until([&] { return !rig.services[0]->pushed().empty(); }));
}

TEST(CameraManagerFrames, ServicesGetTheFramesMemoryInTheVehicleTimeBase) {
    ct::FakeSourceOptions options;
    Rig rig(options, 2);
    rig.start();
    ASSERT_TRUE(ct::wait_until([&] { return rig.services[1]->pushed().size() >= 3; }));
    // The 13 bytes of a time offset of 1500 us.
    rig.send_down(6, {0x0D, 0x08, 0, 0, 0, 0xDC, 0x05, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(ct::wait_until([&] {
        const auto pushed = rig.services[1]->pushed();
        return pushed.back().timestamp != static_cast<int64_t>(pushed.back().pts / 1000);
    }));
    rig.stop();
    for (ct::FakeService* s : rig.services) {
        const auto pushed = s->pushed();
        bool shifted = false;
        for (const ct::PushedFrame& f : pushed) {
            const int64_t source_time = static_cast<int64_t>(f.pts / 1000);
            EXPECT_EQ(source_time, ct::FRAME_TIME_BASE + static_cast<int64_t>(f.offset) * 1000);
            // Before the offset arrived, the source's time; after it, 1500 us earlier.
            if (f.timestamp != source_time) {
                shifted = true;
            }
            EXPECT_EQ(f.timestamp, shifted ? source_time - 1500 : source_time);
            EXPECT_EQ(f.pixels, rig.source->frame_pixels(f.offset)) << "frame " << f.offset << " was copied";
        }
        EXPECT_TRUE(shifted);
    }
}

TEST(CameraManagerServices, ATwelfthServiceIsRefused) {
    Rig rig(quiet_source(), 11);
    auto [a, b] = nd::create_pipe_devices(1024);
    std::unique_ptr<nd::NetDevice> pipe = std::move(b);
    std::unique_ptr<cm::VideoConsumer> service = std::make_unique<ct::FakeService>(std::move(a), "twelfth");
    EXPECT_FALSE(rig.manager->add_service(std::move(service), std::move(pipe)));
    // Nothing was taken.
    ASSERT_NE(service, nullptr);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(pipe->get_handler(), nullptr);
}

TEST(CameraManagerPhoto, FormatTimestamp) {
    const struct {
        int64_t utc_us;
        const char* want;
    } cases[] = {
        {0, "19700101_000000_000"},
        {1706745599123456, "20240131_235959_123"},
        {1706745599999999, "20240131_235959_999"},
        {1767225600000999, "20260101_000000_000"},
        {951782400001000, "20000229_000000_001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cm::CameraManager::format_timestamp(c.utc_us), c.want) << c.utc_us;
    }
}

std::string stamp_of(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.find('.');
    return name.substr(dot + 1, name.size() - dot - 1 - std::string(".oraw").size());
}

TEST(CameraManagerThreads, APhotoLandsInTheFlightsPhotoDirectory) {
    Rig rig(quiet_source(), 1, 0, 250);
    rig.start();
    const int64_t before = orvanta::time_utc_us();
    rig.send_down(0, ct::take_photo_record(3, 0x2A, 17));
    ASSERT_TRUE(ct::wait_until([&] { return rig.photos("00003.").size() == 1; }));
    const int64_t after = orvanta::time_utc_us();
    const std::string path = rig.photos("00003.")[0];
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), rig.dir.path() + "/0000002A/17/photo/0");
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(00003\.\d{8}_\d{6}_\d{3}\.oraw)")));
    EXPECT_GE(stamp_of(path), cm::CameraManager::format_timestamp(before));
    EXPECT_LE(stamp_of(path), cm::CameraManager::format_timestamp(after));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    orvanta::image::Image back(path, false);
    EXPECT_EQ(back.format, "RGB");
    EXPECT_EQ(back.header.width, 8u);
    const nlohmann::json& meta = back.metadata;
    for (const char* key : {"cam_roll", "cam_pitch", "cam_yaw", "cam_lat", "cam_lon", "cam_alt_el"}) {
        EXPECT_EQ(meta.at(key), 0) << key;
    }
    EXPECT_EQ(meta.at("cam_att_q"), nlohmann::json::array({0, 0, 0, 0}));
    EXPECT_FALSE(meta.contains("cam_hpos_acc"));
    EXPECT_FALSE(meta.contains("cam_vpos_acc"));
    EXPECT_EQ(meta.at("timestamp"), ct::PHOTO_TIME + 250);
    // The converter reads it, and an independent decoder reads its JPEG.
    const std::string jpeg = rig.dir.path("photo.jpg");
    ASSERT_EQ(orvanta::image::test::run_program({ORAW_CONVERT, "-i", path, "-o", jpeg}), 0);
    const auto decoded = orvanta::image::test::decode_jpeg(jpeg, rig.dir.path("photo.pnm"));
    EXPECT_EQ(decoded.width, 8u);
    EXPECT_EQ(decoded.height, 4u);
    EXPECT_EQ(decoded.channels, 3u);
    // Back to live video afterwards.
    ASSERT_TRUE(ct::wait_until([&] { return !rig.source->triggered(); }));

    // Longer ids are not cut; other types are siblings.
    rig.send_down(0, ct::take_photo_record(123456, 0x2A, 17));
    ASSERT_TRUE(ct::wait_until([&] { return rig.photos("123456.").size() == 1; }));
    EXPECT_EQ(std::filesystem::path(rig.photos("123456.")[0]).parent_path().string(),
              rig.dir.path() + "/0000002A/17/photo/0");
}

TEST(CameraManagerThreads, QuickRequestsEachGetTheirPhoto) {
    Rig rig(quiet_source(), 1);
    rig.start();
    rig.send_down(0, ct::take_photo_record(1, 0x2A, 17));
    rig.send_down(0, ct::take_photo_record(2, 0x2B, 18));
    rig.send_down(0, ct::take_photo_record(3, 0x2A, 17));
    ASSERT_TRUE(ct::wait_until([&] { return rig.photos().size() == 3; }));
    rig.stop();
    EXPECT_EQ(rig.photos().size(), 3u);
    EXPECT_EQ(std::filesystem::path(rig.photos("00002.")[0]).parent_path().string(),
              rig.dir.path() + "/0000002B/18/photo/0");
    for (const char* prefix : {"00001.", "00003."}) {
        ASSERT_EQ(rig.photos(prefix).size(), 1u) << prefix;
        EXPECT_EQ(std::filesystem::path(rig.photos(prefix)[0]).parent_path().string(),
                  rig.dir.path() + "/0000002A/17/photo/0");
    }
    EXPECT_EQ(rig.source->photos_asked.load(), 3);
}

struct PhotoFailureCase {
    const char* label;
    bool triggered_mode;
    bool null_photo;
    bool file_in_the_way;
    std::vector<std::pair<level_enum, std::string>> lines;
};

TEST(CameraManagerThreads, PhotoFailures) {
    // Each failure ends with the line that names the photo.
    const PhotoFailureCase cases[] = {
        {"no triggered mode",
         false,
         false,
         false,
         {{level_enum::warn, "Photo 4 not taken: the camera does not support taking images"}}},
        {"no image", true, true, false, {{level_enum::err, "Photo 4 not taken: the camera gave no picture"}}},
        {"a file in place of a parent directory",
         true,
         false,
         true,
         {{level_enum::err, "Failed to create images directory DIR/0000002A/17/photo/0: Not a directory"},
          {level_enum::err, "Failed to get image save directory!"},
          {level_enum::err, "Photo 4 not taken: it could not be saved"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ct::FakeSourceOptions options = quiet_source();
        options.triggered_mode = c.triggered_mode;
        options.null_photo = c.null_photo;
        Rig rig(options, 1);
        if (c.file_in_the_way) {
            std::ofstream(rig.dir.path() + "/0000002A") << "not a directory";
        }
        rig.start();
        rig.send_down(0, ct::take_photo_record(4, 0x2A, 17));
        // The last line is logged before the photo's scope hands the source
        // back to free-running mode.
        ASSERT_TRUE(ct::wait_until([&] {
            return rig.sink->has(c.lines.back().first, c.lines.back().second) && !rig.source->triggered();
        }));
        for (const auto& [level, line] : c.lines) {
            // The rig's directory stands as DIR.
            std::string text = line;
            if (const size_t at = text.find("DIR"); at != std::string::npos) {
                text.replace(at, 3, rig.dir.path());
            }
            EXPECT_TRUE(rig.sink->has(level, text)) << text;
        }
        EXPECT_TRUE(rig.photos("00004.").empty());
        EXPECT_FALSE(rig.source->triggered());
        // The photo thread waits for the next request.
        rig.send_down(0, ct::take_photo_record(5, 0x2A, 17));
        const int expected_asks = c.triggered_mode ? 2 : 0;
        std::string next = c.lines.back().second;
        next.replace(next.find("Photo 4"), 7, "Photo 5");
        ASSERT_TRUE(ct::wait_until([&] {
            return rig.source->photos_asked.load() == expected_asks && rig.sink->has(c.lines.back().first, next);
        }));
    }
}

// A photo that cannot be written (a full disk, a file-size limit) names its
// file and the system's reason, and leaves nothing behind.
TEST(CameraManagerThreads, APhotoThatCannotBeWrittenNamesItsFileAndReason) {
    Rig rig(quiet_source(), 1);
    rig.start();
    {
        orvanta::test::FileSizeLimit limit(50);
        rig.send_down(0, ct::take_photo_record(4, 0x2A, 17));
        ASSERT_TRUE(
            ct::wait_until([&] { return rig.sink->has(level_enum::err, "Photo 4 not taken: it could not be saved"); }));
    }
    const std::string prefix = "Failed to write image " + rig.dir.path() + "/0000002A/17/photo/0/00004.";
    bool named = false;
    for (const auto& line : rig.sink->lines()) {
        named = named || (line.level == level_enum::err && line.text.rfind(prefix, 0) == 0 &&
                          line.text.ends_with(".oraw: File too large"));
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(std::filesystem::is_empty(rig.dir.path() + "/0000002A/17/photo/0"));
}

// A photo is on the disk whole before it is in the directory: it is synced
// under a hidden name, renamed, and its directory synced after; a sync that
// fails leaves no photo and no temporary and is said, like any failed write.
TEST(CameraManagerThreads, APhotoIsSyncedBeforeItTakesItsName) {
    Rig rig(quiet_source(), 1);
    rig.start();
    const std::string directory = rig.dir.path() + "/0000002A/17/photo/0";
    {
        std::lock_guard<std::mutex> lock(g_fsync_mutex);
        g_synced.clear();
    }
    rig.send_down(0, ct::take_photo_record(3, 0x2A, 17));
    ASSERT_TRUE(ct::wait_until([&] { return rig.photos("00003.").size() == 1; }));
    const std::string name = std::filesystem::path(rig.photos("00003.")[0]).filename().string();
    std::vector<std::string> synced;
    ASSERT_TRUE(ct::wait_until([&] {
        std::lock_guard<std::mutex> lock(g_fsync_mutex);
        synced = g_synced;
        return std::find(synced.begin(), synced.end(), directory) != synced.end();
    }));
    const auto photo = std::find_if(synced.begin(), synced.end(), [&](const std::string& path) {
        return path.rfind(directory + "/." + name + ".", 0) == 0 && path.ends_with(".tmp");
    });
    ASSERT_NE(photo, synced.end()) << "the photo under its hidden name";
    EXPECT_LT(photo - synced.begin(), std::find(synced.begin(), synced.end(), directory) - synced.begin());

    g_fsync_error = EIO;
    rig.send_down(0, ct::take_photo_record(4, 0x2A, 17));
    const bool said =
        ct::wait_until([&] { return rig.sink->has(level_enum::err, "Photo 4 not taken: it could not be saved"); });
    g_fsync_error = 0;
    ASSERT_TRUE(said);
    const std::string prefix = "Failed to write image " + directory + "/00004.";
    bool named = false;
    for (const auto& line : rig.sink->lines()) {
        named = named || (line.level == level_enum::err && line.text.rfind(prefix, 0) == 0 &&
                          line.text.ends_with(".oraw: Input/output error"));
    }
    EXPECT_TRUE(named);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{name});
}

// What a photo cut short by a kill left in its directory (its hidden
// temporary) goes when the directory is next used; a temporary of a running
// process stays.
TEST(CameraManagerThreads, StaleTemporariesInThePhotoDirectoryGo) {
    Rig rig(quiet_source(), 1);
    const std::string directory = rig.dir.path() + "/0000002A/17/photo/0";
    std::filesystem::create_directories(directory);
    const std::string stale =
        directory + "/.00002.20260101_000000_000.oraw." + std::to_string(orvanta::test::ended_process()) + ".0.tmp";
    const std::string live = directory + "/.00002.20260101_000000_000.oraw." + std::to_string(getppid()) + ".0.tmp";
    std::ofstream(stale) << "cut";
    std::ofstream(live) << "being written";
    rig.start();
    rig.send_down(0, ct::take_photo_record(3, 0x2A, 17));
    ASSERT_TRUE(ct::wait_until([&] { return rig.photos("00003.").size() == 1; }));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
}

// An orderly stop takes the photos asked for before it, within its
// finishing bound; each photo it cannot take is named.
TEST(CameraManagerThreads, AnOrderlyStopTakesThePhotosAskedForBeforeIt) {
    ct::FakeSourceOptions slow = quiet_source();
    slow.photo_ms = 300;
    Rig rig(slow, 1);
    rig.start();
    for (uint32_t photo = 1; photo <= 3; ++photo) {
        rig.send_down(0, ct::take_photo_record(photo, 0x2A, 17));
    }
    rig.stop();
    EXPECT_EQ(rig.photos().size(), 3u);
    EXPECT_EQ(rig.sink->count_containing("not taken"), 0u);
}

TEST(CameraManagerThreads, PhotosLeftBeyondTheFinishingBoundAreSaidNotTaken) {
    ct::FakeSourceOptions slow = quiet_source();
    slow.photo_ms = 1500;
    Rig rig(slow, 1);
    rig.manager->set_photo_finish_bound_us(0);
    rig.start();
    for (uint32_t photo = 1; photo <= 3; ++photo) {
        rig.send_down(0, ct::take_photo_record(photo, 0x2A, 17));
    }
    rig.sync_services();
    rig.stop();
    // Each is taken (the one under way when the stop came) or named.
    size_t named = 0;
    for (uint32_t photo = 1; photo <= 3; ++photo) {
        char prefix[16];
        snprintf(prefix, sizeof(prefix), "%05u.", photo);
        const bool taken = rig.photos(prefix).size() == 1;
        const bool said =
            rig.sink->has(level_enum::err, "Photo " + std::to_string(photo) + " not taken: the camera stopped");
        EXPECT_NE(taken, said) << photo;
        named += said ? 1 : 0;
    }
    EXPECT_GE(named, 1u);
}

TEST(CameraManagerThreads, StopEndsTheSourceTheServicesAndThePhotoThread) {
    const size_t threads_before = ct::threads_at_start();
    {
        Rig rig(quiet_source(), 3);
        // Passes of an hour: a stop that waited for the pass's end would
        // take far longer than the bound below, however busy the machine.
        rig.manager->set_pass_limit_us(kHourPass);
        rig.start();
        ASSERT_TRUE(ct::wait_until([&] { return rig.source->pauses.load() + rig.source->resumes.load() >= 1; }));
        const auto t0 = std::chrono::steady_clock::now();
        rig.stop();
        // Woken at once, not at the end of its pass.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
        EXPECT_TRUE(rig.source->finished.load());
        for (ct::FakeService* s : rig.services) {
            EXPECT_TRUE(s->finished.load());
        }
        rig.stop();
    }
    EXPECT_TRUE(ct::threads_back_to(threads_before)) << ct::thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
