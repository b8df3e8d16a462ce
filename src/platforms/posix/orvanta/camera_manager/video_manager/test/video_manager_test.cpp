#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_fakes.h"
#include "camera_test_support.h"
#include "orvanta/camera_manager/video_manager/video_manager.h"
#include "orvanta/image/test/test_files.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace nd = orvanta::net_device;
namespace ct = orvanta::camera_test;
using orvanta::image::test::TempDir;
using spdlog::level::level_enum;

constexpr uint32_t GIMBAL_ID = 0x1234;
constexpr uint32_t LAND_ID = 0x0F00;

cm::CameraInfo camera(const std::string& name, uint32_t product_id) {
    cm::CameraInfo info;
    info.name = name;
    info.image_width = 64;
    info.image_height = 48;
    info.video = {64, 48, 30, "I420"};
    info.product_id = product_id;
    return info;
}

class VideoManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vehicle.add_to(main_loop);
        vm = std::make_unique<cm::VideoManager>(vehicle.payload, dir.path(), 250, [this] { return now.load(); });
    }
    void TearDown() override { vm.reset(); }

    ct::FakeSourceFactory* add_source(uint32_t product_id, const std::string& name, ct::FakeSourceOptions options = {},
                                      bool fails = false) {
        auto factory = std::make_unique<ct::FakeSourceFactory>(camera(name, product_id), options, fails);
        ct::FakeSourceFactory* raw = factory.get();
        EXPECT_TRUE(vm->add_video_source_factory(std::move(factory)));
        return raw;
    }
    ct::FakeServiceFactory* add_service(uint8_t type, uint32_t product_id, const std::string& name,
                                        bool fails = false) {
        auto factory = std::make_unique<ct::FakeServiceFactory>(type, product_id, name, fails);
        ct::FakeServiceFactory* raw = factory.get();
        EXPECT_TRUE(vm->add_video_service_factory(std::move(factory)));
        return raw;
    }
    // Registers a camera with one fake service and activates it.
    ct::FakeServiceFactory* activate(uint8_t type, uint32_t product_id, const std::string& name,
                                     ct::FakeSourceOptions options = {}) {
        add_source(product_id, name, options);
        EXPECT_TRUE(vm->add_camera_instance(type, product_id, name + "-instance"));
        ct::FakeServiceFactory* services = add_service(type, product_id, "Recorder");
        EXPECT_TRUE(vm->set_camera_active(type, product_id));
        return services;
    }
    // Launches the queued cameras and waits until each of the factories has
    // been asked for its (first) service: cameras are built on their own
    // threads.
    void launch(std::initializer_list<ct::FakeServiceFactory*> factories) {
        vm->update(0, main_loop);
        for (ct::FakeServiceFactory* f : factories) {
            ASSERT_TRUE(f->asked(1));
        }
    }
    bool pump_until(const std::function<bool()>& done) {
        return ct::wait_until([&] {
            main_loop.process(0);
            return done();
        });
    }
    static cm::VideoManager::CameraCtx ctx(uint8_t type) { return {camera("x", 1), type}; }

    // The relaunch pauses' clock, moved by the tests.
    std::atomic<int64_t> now{1000000000};
    orvanta::test::LogCapture log;
    TempDir dir;
    ct::VehicleLink vehicle;
    orvanta::event_system::EventProcessorAlloc<16> main_loop;
    std::unique_ptr<cm::VideoManager> vm;
};

struct RegistrationStep {
    const char* label;
    std::function<bool()> op;
    bool want;
    level_enum level;
    const char* line;  // the last line logged, or null for none
};

TEST_F(VideoManagerTest, RegistrationAndActivation) {
    std::unique_ptr<cm::VideoSourceFactory> duplicate;
    cm::VideoManager& v = *vm;
    const RegistrationStep steps[] = {
        {"a source factory", [&] { return v.add_video_source_factory(
                                               std::make_unique<ct::FakeSourceFactory>(camera("gimbalcam", GIMBAL_ID))); },
         true, level_enum::off, nullptr},
        {"a second factory of the product id",
         [&] {
             duplicate = std::make_unique<ct::FakeSourceFactory>(camera("other", GIMBAL_ID));
             const bool taken = v.add_video_source_factory(std::move(duplicate));
             return taken || duplicate == nullptr;
         },
         false, level_enum::err, "Duplicate product_id=0x1234"},
        {"an instance without factory", [&] { return v.add_camera_instance(0, 0x9999, "x"); }, false,
         level_enum::err, "No camera with product_id=0x9999 found for instance x"},
        {"an instance", [&] { return v.add_camera_instance(0, GIMBAL_ID, "a"); }, true, level_enum::off,
         nullptr},
        {"a second instance of the type", [&] { return v.add_camera_instance(0, GIMBAL_ID, "b"); }, false,
         level_enum::err, "Duplicate instance: camera_type=0(gimbal) product_id=0x1234"},
        {"a factory without instances", [&] { return v.add_video_source_factory(
                                                      std::make_unique<ct::FakeSourceFactory>(camera("landcam", LAND_ID))); },
         true, level_enum::off, nullptr},
        {"activating an unknown product", [&] { return v.set_camera_active(0, 0x9999); }, false,
         level_enum::err, "Failed to start camera: no camera with product_id=0x9999 found"},
        {"activating a product without instances", [&] { return v.set_camera_active(2, LAND_ID); }, false,
         level_enum::err, "Instances not found for camera product_id=0x0F00 (\"landcam\")"},
        {"activating a type without instance", [&] { return v.set_camera_active(1, GIMBAL_ID); }, false,
         level_enum::err, "Instances not found for camera_type=1(fpv) product_id=0x1234 "},
        {"activating", [&] { return v.set_camera_active(0, GIMBAL_ID); }, true, level_enum::off, nullptr},
        {"activating a waiting type", [&] { return v.set_camera_active(0, GIMBAL_ID); }, false,
         level_enum::debug, "Camera with camera_type=0(gimbal) is already waiting for start"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        log.sink->clear();
        EXPECT_EQ(step.op(), step.want);
        const auto lines = log.sink->lines();
        if (step.line == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, step.level);
            EXPECT_EQ(lines[0].text, step.line);
        }
    }
    EXPECT_NE(duplicate, nullptr) << "a refused factory stays with the caller";
}

TEST_F(VideoManagerTest, TwoCamerasLaunchInActivationOrderWithTheirServices) {
    ct::FakeSourceFactory* land = add_source(LAND_ID, "landcam");
    ct::FakeSourceFactory* gimbal = add_source(GIMBAL_ID, "gimbalcam");
    ASSERT_TRUE(vm->add_camera_instance(2, LAND_ID, "land-instance"));
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* land_services = add_service(2, LAND_ID, "Recorder");
    ct::FakeServiceFactory* other_product = add_service(0, 0x7777, "Elsewhere");
    ct::FakeServiceFactory* failing = add_service(0, GIMBAL_ID, "Failing", true);
    ct::FakeServiceFactory* throwing = add_service(2, LAND_ID, "Analyzer");
    throwing->throws = "Failed to open camera calibration file /x/cam_matrix.ext";
    ct::FakeServiceFactory* gimbal_services = add_service(0, GIMBAL_ID, "Recorder");
    ASSERT_TRUE(vm->set_camera_active(2, LAND_ID));
    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    log.sink->clear();
    vm->update(0, main_loop);
    // Each camera is built on its own thread.
    ASSERT_TRUE(land->asked(1));
    ASSERT_TRUE(gimbal->asked(1));
    for (ct::FakeServiceFactory* f : {land_services, failing, throwing, gimbal_services}) {
        ASSERT_TRUE(f->asked(1));
    }
    ASSERT_TRUE(ct::wait_until([&] { return log.sink->count_containing("Failed to create service") == 2; }));

    std::vector<std::string> launches;
    for (const auto& line : log.sink->lines()) {
        if (line.text.rfind("Launching camera manager", 0) == 0) {
            launches.push_back(line.text);
        }
    }
    EXPECT_EQ(launches, (std::vector<std::string>{
                            "Launching camera manager for camera_type=2(land) product_id=0x0F00 \"landcam\"",
                            "Launching camera manager for camera_type=0(gimbal) product_id=0x1234 \"gimbalcam\""}));
    EXPECT_EQ(land->instances, std::vector<std::string>{"land-instance"});
    EXPECT_EQ(gimbal->instances, std::vector<std::string>{"gimbal-instance"});
    EXPECT_EQ(land_services->made.size(), 1u);
    EXPECT_EQ(gimbal_services->made.size(), 1u);
    EXPECT_TRUE(other_product->cameras.empty());
    EXPECT_EQ(failing->cameras, std::vector<std::string>{"gimbalcam"});
    // A service that cannot be set up leaves its camera running without it,
    // after one critical line that says why when its factory said it.
    EXPECT_TRUE(log.sink->has(level_enum::critical, "Failed to create service \"Failing\" for camera_type=0(gimbal)"));
    EXPECT_TRUE(log.sink->has(level_enum::critical,
                              "Failed to create service \"Analyzer\" for camera_type=2(land): "
                              "Failed to open camera calibration file /x/cam_matrix.ext"));
    EXPECT_EQ(log.sink->count_containing("Failed to create service"), 2u);
    EXPECT_TRUE(vm->is_running(0));
    EXPECT_TRUE(vm->is_running(2));
    EXPECT_EQ(main_loop.count, 4u);

    // Running types are refused; the next update launches nothing.
    log.sink->clear();
    EXPECT_FALSE(vm->set_camera_active(0, GIMBAL_ID));
    EXPECT_TRUE(log.sink->has(level_enum::debug, "Camera with camera_type=0(gimbal) already launched"));
    vm->update(0, main_loop);
    EXPECT_EQ(main_loop.count, 4u);
    EXPECT_EQ(land->made.size(), 1u);
    ASSERT_TRUE(ct::wait_until([&] { return land_services->made[0]->running.load() && land->made[0]->resumed(); }));
}

// A camera message from the vehicle; the bytes must outlive it.
orvanta::msgs::vorlan::camera_manager_message camera_message(uint8_t type, uint32_t product_id,
                                                             const std::vector<uint8_t>& bytes) {
    orvanta::msgs::vorlan::camera_manager_message message;
    message.camera_type = type;
    message.camera_product_id = product_id;
    message.message = {bytes.data(), static_cast<uint32_t>(bytes.size())};
    return message;
}

// The messages a camera has received, once `n` have come.
std::vector<std::vector<uint8_t>> received_by(ct::FakeService& service, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    if (!ct::wait_until([&] { return service.received().size() >= n; })) {
        return out;
    }
    for (const auto& r : service.received()) {
        EXPECT_EQ(r.protocol, 0);
        out.push_back(r.bytes);
    }
    return out;
}

// The vehicle starts a camera with the state it wants of it: the camera acts
// on that state (and on what came while it started), in order.
TEST_F(VideoManagerTest, ACommandForACameraThatDoesNotRunStartsItAndReachesIt) {
    add_source(LAND_ID, "landcam");
    ASSERT_TRUE(vm->add_camera_instance(2, LAND_ID, "land-instance"));
    ct::FakeServiceFactory* services = add_service(2, LAND_ID, "Recorder");
    const auto first = ct::camera_state_record(1);
    const auto state = ct::camera_state_record(2);
    EXPECT_EQ(vm->handle_camera_message(camera_message(2, LAND_ID, first)), cm::VideoManager::Delivery::WAITING);
    EXPECT_TRUE(log.sink->has(level_enum::info, "Auto-detected: camera_type=2(land) product_id=0x0F00"));
    EXPECT_EQ(vm->handle_camera_message(camera_message(2, LAND_ID, state)), cm::VideoManager::Delivery::WAITING);
    ASSERT_TRUE(services->made.empty());
    vm->update(0, main_loop);
    ASSERT_TRUE(services->asked(1));
    ASSERT_EQ(services->made.size(), 1u);
    EXPECT_EQ(received_by(*services->made[0], 2), (std::vector<std::vector<uint8_t>>{first, state}));

    const auto second = ct::camera_state_record(3);
    EXPECT_EQ(vm->handle_camera_message(camera_message(2, LAND_ID, second)), cm::VideoManager::Delivery::DELIVERED);
    EXPECT_EQ(received_by(*services->made[0], 3), (std::vector<std::vector<uint8_t>>{first, state, second}));
}

// What becomes of a message says whether a camera takes it: one that runs
// takes it, one it starts keeps it for its launch; no camera of type 3
// running, a camera not fitted, or one that stopped on a failure and is in
// its pause takes nothing. A photo kept for a camera that cannot be
// launched is said not taken.
TEST_F(VideoManagerTest, TheDeliverySaysWhetherACameraTakesTheMessage) {
    using Delivery = cm::VideoManager::Delivery;
    add_source(GIMBAL_ID, "gimbalcam");
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* services = add_service(0, GIMBAL_ID, "Recorder");
    add_source(LAND_ID, "landcam", {}, true);
    ASSERT_TRUE(vm->add_camera_instance(2, LAND_ID, "land-instance"));
    add_service(2, LAND_ID, "Recorder");
    const auto state = ct::camera_state_record(1);
    const auto photo = ct::take_photo_record(7, 0x2A, 17);

    EXPECT_EQ(vm->handle_camera_message(camera_message(3, 0, state)), Delivery::REFUSED) << "no camera runs";
    EXPECT_EQ(vm->handle_camera_message(camera_message(1, 0x9999, state)), Delivery::REFUSED) << "not fitted";
    EXPECT_EQ(vm->handle_camera_message(camera_message(0, GIMBAL_ID, state)), Delivery::WAITING);
    EXPECT_EQ(vm->handle_camera_message(camera_message(2, LAND_ID, photo)), Delivery::WAITING);
    vm->update(0, main_loop);
    EXPECT_TRUE(vm->is_running(0));
    ASSERT_TRUE(services->asked(1));
    ASSERT_EQ(services->made.size(), 1u);
    EXPECT_EQ(received_by(*services->made[0], 1), std::vector<std::vector<uint8_t>>{state});
    // The land camera's source cannot be made on its thread: it stops, and
    // the next update takes it out. The camera's thread names the photo on
    // its way out, which may come after the update saw the failure.
    ASSERT_TRUE(pump_until([&] {
        vm->update(0, main_loop);
        return !vm->is_running(2);
    }));
    EXPECT_TRUE(pump_until(
        [&] { return log.sink->has(level_enum::err, "Photo 7 not taken: the camera could not be launched"); }));
    EXPECT_EQ(vm->handle_camera_message(camera_message(2, LAND_ID, photo)), Delivery::REFUSED) << "in its pause";
    EXPECT_EQ(vm->handle_camera_message(camera_message(3, 0, state)), Delivery::DELIVERED);
}

// The vehicle asking again and again for a camera that is not fitted: the
// line of each kind once a second, with the count held back, not once a
// request.
TEST_F(VideoManagerTest, RequestsForACameraThatIsNotThereAreLoggedOnceASecond) {
    const auto bytes = ct::camera_state_record(1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
        vm->handle_camera_message(camera_message(1, 0x9999, bytes));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    for (const char* kind : {"Auto-detected: camera_type=1(fpv) product_id=0x9999",
                             "Failed to start camera: no camera with product_id=0x9999 found"}) {
        SCOPED_TRACE(kind);
        const size_t lines = log.sink->count_containing(kind);
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, static_cast<size_t>(seconds) + 1);
    }
}

TEST_F(VideoManagerTest, TypeThreeReachesEveryCameraAndAnAbsentTypeNone) {
    ct::FakeServiceFactory* gimbal = activate(0, GIMBAL_ID, "gimbalcam");
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam");
    launch({gimbal, land});
    const auto bytes = ct::camera_state_record(3);
    vm->handle_camera_message(camera_message(3, 0, bytes));
    for (ct::FakeServiceFactory* f : {gimbal, land}) {
        ASSERT_TRUE(ct::wait_until([&] { return !f->made[0]->received().empty(); }));
        EXPECT_EQ(f->made[0]->received()[0].bytes, bytes);
    }
    log.sink->clear();
    EXPECT_FALSE(vm->find_manager_and_forward(camera_message(1, GIMBAL_ID, bytes)));
    EXPECT_TRUE(log.sink->has(level_enum::debug, "Failed to find camera manager for camera 1"));
    EXPECT_TRUE(vm->find_manager_and_forward(camera_message(0, GIMBAL_ID, bytes)));
}

TEST_F(VideoManagerTest, AServiceRecordReachesTheVehicleAsACameraMessage) {
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam");
    launch({land});
    ASSERT_TRUE(ct::wait_until([&] { return land->made[0]->running.load(); }));
    const auto state = ct::camera_state_record(7);
    ASSERT_EQ(state.size(), 38u);
    land->made[0]->send_up(6, 255, state);
    ASSERT_TRUE(pump_until([&] { return !vehicle.records().empty(); }));
    const ct::VehicleRecord got = vehicle.records()[0];
    EXPECT_EQ(got.protocol, 6);
    EXPECT_EQ(got.id, 11);
    ASSERT_EQ(got.payload.size(), 47u);
    EXPECT_EQ(msgcodec::load<uint32_t>(got.payload.data()), LAND_ID);
    EXPECT_EQ(got.payload[4], 2);
    EXPECT_EQ(msgcodec::load<uint32_t>(got.payload.data() + 5), 38u);
    EXPECT_EQ(std::vector<uint8_t>(got.payload.begin() + 9, got.payload.end()), state);
    EXPECT_EQ(vehicle.streams(), std::vector<orvanta::guarantor::StreamID>{0x60B});

    // A frame from a device that is no camera manager's pipe is ignored.
    auto [stranger, unused] = nd::create_pipe_devices(1024);
    nd::Frame frame;
    frame.protocol = 6;
    frame.data = {state.data(), state.size()};
    vm->on_frame(*stranger, frame);
    EXPECT_EQ(vehicle.streams().size(), 1u);
}

TEST_F(VideoManagerTest, ATimeOffsetMovesEveryCamerasLiveFrames) {
    ct::FakeServiceFactory* gimbal = activate(0, GIMBAL_ID, "gimbalcam");
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam");
    launch({gimbal, land});
    for (ct::FakeServiceFactory* f : {gimbal, land}) {
        ASSERT_TRUE(ct::wait_until([&] { return !f->made[0]->pushed().empty(); }));
    }
    vm->update_time_offset(1500);
    for (ct::FakeServiceFactory* f : {gimbal, land}) {
        ASSERT_TRUE(ct::wait_until([&] {
            const auto pushed = f->made[0]->pushed();
            return pushed.back().timestamp == static_cast<int64_t>(pushed.back().pts / 1000) - 1500;
        }));
    }
}

// The tests whose sources emit no frames: they run under ThreadSanitizer too.
class VideoManagerThreads : public VideoManagerTest {
protected:
    static ct::FakeSourceOptions quiet() {
        ct::FakeSourceOptions options;
        options.emits_frames = false;
        options.plain_photo = true;
        return options;
    }
};

TEST_F(VideoManagerThreads, APhotoForEveryCameraLandsInSiblingDirectories) {
    activate(0, GIMBAL_ID, "gimbalcam", quiet());
    activate(2, LAND_ID, "landcam", quiet());
    vm->update(0, main_loop);
    const auto bytes = ct::take_photo_record(3, 0x2A, 17);
    vm->handle_camera_message(camera_message(3, 0, bytes));
    ASSERT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "00003.").size() == 2; }));
    std::vector<std::string> directories;
    for (const std::string& p : ct::files_starting(dir.path(), "00003.")) {
        directories.push_back(std::filesystem::path(p).parent_path().string());
        orvanta::image::Image back(p, false);
        EXPECT_EQ(back.metadata.at("timestamp"), ct::PHOTO_TIME + 250);
    }
    std::sort(directories.begin(), directories.end());
    EXPECT_EQ(directories, (std::vector<std::string>{dir.path() + "/0000002A/17/photo/0",
                                                     dir.path() + "/0000002A/17/photo/2"}));
}

// A photo is taken by a camera that runs or that the photo starts; asked of
// a camera that stopped on a failure (within its pause), it is not taken,
// and the delivery says so.
TEST_F(VideoManagerThreads, APhotoIsTakenOrTheDeliverySaysItIsNot) {
    using Delivery = cm::VideoManager::Delivery;
    ct::FakeSourceOptions failing = quiet();
    failing.fail_after_frames = 0;
    add_source(GIMBAL_ID, "gimbalcam", failing);
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    add_service(0, GIMBAL_ID, "Recorder");
    add_source(LAND_ID, "landcam", quiet());
    ASSERT_TRUE(vm->add_camera_instance(2, LAND_ID, "land-instance"));
    add_service(2, LAND_ID, "Recorder");

    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    ASSERT_TRUE(pump_until([&] {
        vm->update(0, main_loop);
        return log.sink->count_containing("Camera manager for camera_type=0(gimbal)") != 0;
    }));
    const auto photo = [&](uint8_t type, uint32_t product_id, uint32_t number) {
        const auto bytes = ct::take_photo_record(number, 0x2A, 17);
        const Delivery delivery = vm->handle_camera_message(camera_message(type, product_id, bytes));
        vm->update(0, main_loop);
        return delivery;
    };
    EXPECT_EQ(photo(0, GIMBAL_ID, 1), Delivery::REFUSED) << "stopped on a failure, within its pause";
    EXPECT_EQ(photo(3, 0, 2), Delivery::REFUSED) << "no camera runs";
    EXPECT_EQ(photo(2, LAND_ID, 3), Delivery::WAITING) << "the photo starts the camera";
    ASSERT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "00003.").size() == 1; }));
    EXPECT_EQ(photo(3, 0, 4), Delivery::DELIVERED);
    ASSERT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "00004.").size() == 1; }));
    EXPECT_TRUE(ct::files_starting(dir.path(), "00001.").empty());
    EXPECT_TRUE(ct::files_starting(dir.path(), "00002.").empty());
}

// A camera holds at most a queue of photos: those beyond it are refused (the
// vehicle is answered so), never taken in and dropped; once photos are
// taken there is room again.
TEST_F(VideoManagerThreads, PhotosBeyondTheQueueAreRefused) {
    using Delivery = cm::VideoManager::Delivery;
    ct::FakeSourceOptions options = quiet();
    options.photo_gate = std::make_shared<std::atomic<bool>>(true);
    activate(0, GIMBAL_ID, "gimbalcam", options);
    vm->update(0, main_loop);
    std::vector<Delivery> deliveries;
    for (uint32_t photo = 1; photo <= 20; ++photo) {
        const auto bytes = ct::take_photo_record(photo, 0x2A, 17);
        deliveries.push_back(vm->handle_camera_message(camera_message(0, GIMBAL_ID, bytes)));
    }
    std::vector<Delivery> want(20, Delivery::PARTLY);
    std::fill(want.begin(), want.begin() + cm::CameraManager::PHOTO_QUEUE, Delivery::DELIVERED);
    EXPECT_EQ(deliveries, want);
    EXPECT_TRUE(log.sink->has(level_enum::err, "Photo 9 not taken: camera_type=0(gimbal) holds 8 photos already"));
    // A camera state with a photo beyond the queue: the state goes on, the
    // photo does not.
    const auto state_and_photo = ct::concat(ct::camera_state_record(4), ct::take_photo_record(21, 0x2A, 17));
    EXPECT_EQ(vm->handle_camera_message(camera_message(0, GIMBAL_ID, state_and_photo)), Delivery::PARTLY);

    options.photo_gate->store(false);
    ASSERT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "000").size() == 8; }));
    for (uint32_t photo = 1; photo <= 8; ++photo) {
        EXPECT_EQ(ct::files_starting(dir.path(), "0000" + std::to_string(photo) + ".").size(), 1u) << photo;
    }
    // Room again.
    ASSERT_TRUE(ct::wait_until([&] {
        const auto bytes = ct::take_photo_record(22, 0x2A, 17);
        return vm->handle_camera_message(camera_message(0, GIMBAL_ID, bytes)) == Delivery::DELIVERED;
    }));
    ASSERT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "00022.").size() == 1; }));
    for (uint32_t photo = 9; photo <= 21; ++photo) {
        EXPECT_TRUE(ct::files_starting(dir.path(), (photo < 10 ? "0000" : "000") + std::to_string(photo) + ".").empty())
            << photo;
    }
}

// A camera that can make neither a stream nor a recording (its encoder is
// not installed): a state that asks it for either, alone or beside a photo,
// still reaches it (its reports name the flight) but is answered not done,
// whether the message starts the camera, finds it being set up or running.
// Until the camera is built its service factory foresees the answer, then
// its service gives it. A state that asks for neither is taken, and so is
// the photo beside a refused state.
TEST_F(VideoManagerThreads, AStateTheCameraCannotCarryOutIsAnsweredNotDone) {
    using Delivery = cm::VideoManager::Delivery;
    ct::FakeSourceFactory* source = add_source(GIMBAL_ID, "gimbalcam", quiet());
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* services = add_service(0, GIMBAL_ID, "VideoStreamer");
    services->refuses_streams = true;
    services->foresees_refusal = true;
    const auto ask = [&](uint8_t type, uint32_t product_id, const std::vector<uint8_t>& bytes) {
        return vm->handle_camera_message(camera_message(type, product_id, bytes));
    };
    const auto record = ct::camera_state_asking(false, true);
    const auto stream = ct::camera_state_asking(true, false);
    const auto neither = ct::camera_state_asking(false, false);

    EXPECT_EQ(ask(0, GIMBAL_ID, record), Delivery::PARTLY) << "the state starts the camera";
    source->hold = true;
    vm->update(0, main_loop);
    EXPECT_EQ(ask(0, GIMBAL_ID, stream), Delivery::PARTLY) << "being set up";
    EXPECT_EQ(ask(0, GIMBAL_ID, neither), Delivery::DELIVERED) << "being set up";
    source->hold = false;
    ASSERT_TRUE(services->asked(1));
    EXPECT_EQ(received_by(*services->made[0], 3), (std::vector<std::vector<uint8_t>>{record, stream, neither}));

    // Built: the service's word, whatever its factory foresees now.
    services->foresees_refusal = false;
    const struct {
        bool stream, write;
        Delivery want;
    } states[] = {
        {false, false, Delivery::DELIVERED},
        {false, true, Delivery::PARTLY},
        {true, false, Delivery::PARTLY},
        {true, true, Delivery::PARTLY},
    };
    for (const auto& c : states) {
        SCOPED_TRACE(testing::Message() << "stream " << c.stream << ", write " << c.write);
        EXPECT_EQ(ask(0, GIMBAL_ID, ct::camera_state_asking(c.stream, c.write)), c.want);
        EXPECT_EQ(ask(3, 0, ct::camera_state_asking(c.stream, c.write)), c.want) << "every camera";
    }
    EXPECT_EQ(ask(0, GIMBAL_ID, ct::concat(record, ct::take_photo_record(6, 0x2A, 17))), Delivery::PARTLY);
    EXPECT_TRUE(ct::wait_until([&] { return ct::files_starting(dir.path(), "00006.").size() == 1; }));
    EXPECT_EQ(received_by(*services->made[0], 12).size(), 12u);

    // A camera whose factory foresaw a refusal its built service does not
    // make takes the state once it runs.
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam", quiet());
    land->foresees_refusal = true;
    EXPECT_EQ(ask(2, LAND_ID, record), Delivery::PARTLY);
    launch({land});
    ASSERT_EQ(received_by(*land->made[0], 1).size(), 1u);
    EXPECT_EQ(ask(2, LAND_ID, record), Delivery::DELIVERED);
}

// A photo asked of a camera that is stopping (its source failed, its
// services finish) is refused: it would never be taken.
TEST_F(VideoManagerThreads, APhotoForACameraThatIsStoppingIsRefused) {
    ct::FakeSourceOptions failing = quiet();
    failing.fail_after_frames = 0;
    add_source(GIMBAL_ID, "gimbalcam", failing);
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* services = add_service(0, GIMBAL_ID, "Recorder");
    services->stop_ms = 1500;  // a recording being finished
    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    launch({services});
    // The service is asked to stop once the camera no longer takes messages.
    ASSERT_TRUE(ct::wait_until([&] { return !services->made[0]->running.load(); }));
    const auto bytes = ct::take_photo_record(5, 0x2A, 17);
    EXPECT_EQ(vm->handle_camera_message(camera_message(0, GIMBAL_ID, bytes)), cm::VideoManager::Delivery::REFUSED);
    ASSERT_TRUE(pump_until([&] {
        vm->update(0, main_loop);
        return !vm->is_running(0);
    }));
    EXPECT_TRUE(ct::files_starting(dir.path(), "00005.").empty());
}

// A camera whose source takes long to make does not hold the main loop: the
// update that launches it returns at once, another camera takes messages
// meanwhile, and the slow one acts on the message that started it once it is
// built.
TEST_F(VideoManagerThreads, ASlowCameraIsBuiltWithoutHoldingTheMainLoop) {
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam", quiet());
    launch({land});
    ct::FakeSourceFactory* slow = add_source(GIMBAL_ID, "gimbalcam", quiet());
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* gimbal = add_service(0, GIMBAL_ID, "Recorder");
    slow->hold = true;
    const auto state = ct::camera_state_record(1);
    EXPECT_EQ(vm->handle_camera_message(camera_message(0, GIMBAL_ID, state)), cm::VideoManager::Delivery::WAITING);
    vm->update(0, main_loop);
    EXPECT_EQ(slow->calls.load(), 0u) << "the update waited for the camera to be built";
    const auto other = ct::camera_state_record(2);
    EXPECT_EQ(vm->handle_camera_message(camera_message(2, LAND_ID, other)), cm::VideoManager::Delivery::DELIVERED);
    EXPECT_EQ(received_by(*land->made[0], 1), std::vector<std::vector<uint8_t>>{other});
    slow->hold = false;
    ASSERT_TRUE(gimbal->asked(1));
    EXPECT_EQ(received_by(*gimbal->made[0], 1), std::vector<std::vector<uint8_t>>{state});
}

// A camera that does not stop within the program's stop is left as it
// stands, and the program ends without it: the photo it is taking and those
// it holds, each answered as taken in, are named as not taken.
TEST_F(VideoManagerThreads, ACameraLeftAtTheStopNamesThePhotosItHolds) {
    ct::FakeSourceOptions options = quiet();
    options.photo_gate = std::make_shared<std::atomic<bool>>(true);
    ct::FakeSourceFactory* source = add_source(GIMBAL_ID, "gimbalcam", options);
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* services = add_service(0, GIMBAL_ID, "Recorder");
    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    launch({services});
    for (uint32_t photo = 1; photo <= 4; ++photo) {
        const auto bytes = ct::take_photo_record(photo, 0x2A, 17);
        ASSERT_EQ(vm->handle_camera_message(camera_message(0, GIMBAL_ID, bytes)),
                  cm::VideoManager::Delivery::DELIVERED);
    }
    ASSERT_TRUE(source->asked(1));
    ASSERT_TRUE(ct::wait_until([&] { return source->made[0]->photos_asked.load() == 1; }));
    const std::vector<std::string> left = vm->stop_within(100000);
    ASSERT_EQ(left, std::vector<std::string>{"camera_type=0(gimbal) product_id=0x1234 (\"gimbalcam\")"});
    for (uint32_t photo = 1; photo <= 4; ++photo) {
        EXPECT_TRUE(log.sink->has(level_enum::err, "Photo " + std::to_string(photo) +
                                                       " not taken: its camera did not stop within the program's stop"))
            << photo;
    }
    // The test lets it end, which the program does not wait for.
    options.photo_gate->store(false);
    vm.reset();
}

TEST_F(VideoManagerThreads, StopJoinsEveryThread) {
    const size_t threads_before = ct::threads_at_start();
    ct::FakeServiceFactory* gimbal = activate(0, GIMBAL_ID, "gimbalcam", quiet());
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam", quiet());
    launch({gimbal, land});
    for (ct::FakeServiceFactory* f : {gimbal, land}) {
        ASSERT_TRUE(ct::wait_until([&] { return f->made[0]->running.load() && !f->made[0]->finished.load(); }));
    }
    EXPECT_NE(spdlog::get("0-gimbalcam-CameraManager"), nullptr);
    vm->stop();
    EXPECT_TRUE(ct::threads_back_to(threads_before)) << ct::thread_count() << " threads, " << threads_before << " before";
    EXPECT_EQ(spdlog::get("0-gimbalcam-CameraManager"), nullptr);
    EXPECT_EQ(spdlog::get("2-landcam-CameraManager"), nullptr);
    vm->stop();
    // The main loop still lists the pipe ends: they stay until destruction.
    main_loop.process(0);
    vm.reset();
}

TEST_F(VideoManagerTest, AFailedLaunchLeavesTheProgramRunningAndAFullLoopAsksItToEnd) {
    struct LaunchCase {
        const char* label;
        bool source_fails;
        bool with_services;
        std::vector<std::string> lines;  // error and critical lines, in order
    };
    const LaunchCase cases[] = {
        {"a source that cannot be made",
         true,
         true,
         {"Failed to create video source for camera_type=0(gimbal) product_id=0x1234 \"gimbalcam\"",
          "Failed to launch camera manager for camera_type=0(gimbal) product_id=0x1234 (\"gimbalcam\")"}},
        {"no services",
         false,
         false,
         {"No services found for camera_type=0(gimbal) \"gimbalcam\"",
          "Failed to launch camera manager for camera_type=0(gimbal) product_id=0x1234 (\"gimbalcam\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        // The last case's cameras leave the loop with their video manager.
        main_loop.count = 0;
        SetUp();
        ct::FakeSourceFactory* sources = add_source(GIMBAL_ID, "gimbalcam", {}, c.source_fails);
        ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "i"));
        if (c.with_services) {
            add_service(0, GIMBAL_ID, "Recorder");
        }
        ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
        log.sink->clear();
        const size_t entries = main_loop.count;
        // A camera that cannot be built stops on its thread; the next update
        // takes it out of the main loop.
        ASSERT_TRUE(pump_until([&] {
            vm->update(0, main_loop);
            return !vm->is_running(0);
        }));
        std::vector<std::string> lines;
        for (const auto& line : log.sink->lines()) {
            if (line.level >= level_enum::err) {
                lines.push_back(line.text);
            }
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_FALSE(vm->must_end_program());
        EXPECT_FALSE(vm->is_running(0));
        EXPECT_EQ(main_loop.count, entries);
        // The vehicle's next request starts it again, once the pause is over.
        const auto state = ct::camera_state_record(1);
        vm->handle_camera_message(camera_message(0, GIMBAL_ID, state));
        vm->update(0, main_loop);
        // A camera without services is refused before its source is made.
        const size_t made = c.with_services ? 1 : 0;
        EXPECT_EQ(sources->calls.load(), made) << "not within the pause";
        now += cm::VideoManager::RELAUNCH_PAUSE_US;
        vm->handle_camera_message(camera_message(0, GIMBAL_ID, state));
        vm->update(0, main_loop);
        EXPECT_EQ(log.sink->count_containing("Launching camera manager for camera_type=0(gimbal)"), 2u);
        if (c.with_services) {
            ASSERT_TRUE(sources->asked(2));
        }
    }

    // No room left in the main loop: the program is asked to end (after
    // finishing its recordings), nothing is launched.
    TearDown();
    main_loop.count = 0;
    SetUp();
    activate(0, GIMBAL_ID, "gimbalcam");
    orvanta::event_system::EventProcessorAlloc<2> full_loop;
    ct::VehicleLink filler;
    filler.add_to(full_loop);
    log.sink->clear();
    vm->update(0, full_loop);
    EXPECT_TRUE(vm->must_end_program());
    EXPECT_TRUE(log.sink->has(level_enum::critical, "No free event processor entries for launching new cameras"));
    EXPECT_FALSE(vm->is_running(0));
}

// One camera's source fails: that camera stops (what its services said last
// still reaches the vehicle, its pipe leaves the main loop), the other goes
// on, and the vehicle's next message starts the failed one again once its
// pause is over; a second quick failure doubles the pause.
TEST_F(VideoManagerTest, ACameraWhoseSourceFailsStopsAloneAndMayStartAgain) {
    ct::FakeSourceOptions failing;
    failing.fail_after_frames = 5;
    ct::FakeSourceFactory* gimbal_sources = add_source(GIMBAL_ID, "gimbalcam", failing);
    ASSERT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "gimbal-instance"));
    ct::FakeServiceFactory* gimbal = add_service(0, GIMBAL_ID, "Recorder");
    const auto last_state = ct::camera_state_record(9);
    gimbal->last_words = last_state;
    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    ct::FakeServiceFactory* land = activate(2, LAND_ID, "landcam");
    launch({gimbal, land});
    ASSERT_EQ(main_loop.count, 4u);

    ASSERT_TRUE(pump_until([&] {
        vm->update(0, main_loop);
        return !vm->is_running(0);
    }));
    EXPECT_TRUE(vm->is_running(2));
    EXPECT_EQ(main_loop.count, 3u);
    EXPECT_TRUE(log.sink->has(level_enum::info,
                              "Camera manager for camera_type=0(gimbal) product_id=0x1234 (\"gimbalcam\") stopped"));
    EXPECT_EQ(spdlog::get("0-gimbalcam-CameraManager"), nullptr);
    ASSERT_TRUE(pump_until([&] {
        for (const auto& r : vehicle.records()) {
            if (r.id == 11 && r.payload[4] == 0 &&
                std::vector<uint8_t>(r.payload.begin() + 9, r.payload.end()) == last_state) {
                return true;
            }
        }
        return false;
    })) << "the stopped camera's last state report reaches the vehicle: "
        << vehicle.records().size();
    // The land camera still delivers frames.
    const size_t land_frames = land->made[0]->pushed().size();
    ASSERT_TRUE(ct::wait_until([&] { return land->made[0]->pushed().size() > land_frames; }));

    const auto state = ct::camera_state_record(1);
    const auto ask = [&] {
        const cm::VideoManager::Delivery delivery = vm->handle_camera_message(camera_message(0, GIMBAL_ID, state));
        vm->update(0, main_loop);
        return delivery;
    };
    EXPECT_EQ(ask(), cm::VideoManager::Delivery::REFUSED);
    EXPECT_FALSE(vm->is_running(0)) << "within the pause";
    now += cm::VideoManager::RELAUNCH_PAUSE_US;
    EXPECT_EQ(ask(), cm::VideoManager::Delivery::WAITING);
    ASSERT_TRUE(vm->is_running(0));
    ASSERT_TRUE(gimbal_sources->asked(2));
    EXPECT_EQ(gimbal_sources->made.size(), 2u);
    // It fails again at once: the pause is twice as long now.
    ASSERT_TRUE(pump_until([&] {
        vm->update(0, main_loop);
        return !vm->is_running(0);
    }));
    now += cm::VideoManager::RELAUNCH_PAUSE_US;
    ask();
    EXPECT_FALSE(vm->is_running(0));
    now += cm::VideoManager::RELAUNCH_PAUSE_US;
    ask();
    EXPECT_TRUE(vm->is_running(0));
    EXPECT_TRUE(vm->is_running(2));
}

}  // namespace
