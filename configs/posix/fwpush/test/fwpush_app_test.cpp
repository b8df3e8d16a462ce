// The service's state machine on a fake clock, with stand-ins for the
// flashing run and the two servers' clients; frames go in through the
// handlers and out through a pipe device whose other end the test reads.

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fwpush_app.h"
#include "support/capture_stdout.h"
#include "support/child_process.h"
#include "support/pty_pair.h"
#include "orvanta/event_system/event_processor.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"
#include "orvanta/fwpush_core/installer/test/apt_directory.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace orvanta {
namespace {

using firmware_tools::test::lines_in_order;
using firmware_tools::test::PackageSpec;
using fwpush_core::UpdateStatus;
using orvanta::test::capture_stdout;
using Bytes = std::vector<uint8_t>;
using msgs::firmware_configurator::device_config;

// The package that SetUp writes and the device records of the tests share this id, so a device of
// this kind finds a package in the firmware map. The service prints it as 0x000000a1.
constexpr uint32_t kHw = 0xA1;
// The fake clock, in microseconds, starts well away from zero because the service's period check
// takes a start time of 0 to mean that the period has passed.
constexpr int64_t kStart = 1000000000;
constexpr int64_t kSecond = 1000000;

// The promise dies on return, but the state it shares with its future lives on and already holds
// the value. A caller that polls the future therefore finds it ready on the first look.
template <typename T>
std::future<std::optional<T>> ready_future(std::optional<T> value) {
    std::promise<std::optional<T>> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

// The package server as the service sees it.
struct PackageServer {
    // The hold has to end first: a thread still held would keep its join waiting for up to a
    // minute. The joins must come before the members go, since the threads use the mutex and the
    // condition variable, and destroying a joinable std::thread ends the process.
    ~PackageServer() {
        hold_answers(false);
        for (std::thread& answer : answering) {
            answer.join();
        }
    }
    // While held, the server keeps its answers to status reports (a minute at
    // most): a slow server, whose answer comes when the test says.
    void hold_answers(bool hold) {
        {
            // The flag changes under the mutex so that an answering thread cannot test it, miss
            // the notification and then sleep on a value that is out of date.
            std::lock_guard<std::mutex> lock(mutex);
            held = hold;
        }
        changed.notify_all();
    }

    // Empty until a test fills it, which the service sees as a request that brought no list. Each
    // request copies the value of that moment.
    std::optional<fwpush_core::PackagesInfo> list;
    std::vector<std::pair<bool, bool>> reports;  // ready, error
    // Reports the server has answered: counted once the service's future
    // holds the answer, so that a test that sees the count sees the answer.
    std::atomic<size_t> answered{0};
    int clients = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    // One thread for each report, joined in the destructor and not before, so a test may leave
    // reports unanswered when it ends.
    std::vector<std::thread> answering;
};

// All state lives in the PackageServer, which the client refers to and must not outlive in use.
// What was reported can thus still be read after the service has dropped a client and made
// another.
class FakePackageApi : public fwpush_core::APIInterface {
public:
    explicit FakePackageApi(PackageServer& server) : _server(server) {}
    std::future<std::optional<fwpush_core::PackagesInfo>> get_packages_info() override {
        return ready_future(_server.list);
    }
    std::future<std::optional<bool>> set_update_status(bool ready, bool error) override {
        // The report is noted on the caller's thread before the future is handed back, so a test
        // may read the list without a lock as soon as the turn returns. Just the answer comes from
        // another thread.
        _server.reports.emplace_back(ready, error);
        std::promise<std::optional<bool>> answer;
        std::future<std::optional<bool>> future = answer.get_future();
        // The thread captures the server and not this client, so it does not depend on the
        // client's lifetime. The promise is moved in, since it cannot be copied, and setting its
        // value needs the lambda to be mutable.
        _server.answering.emplace_back([&server = _server, answer = std::move(answer)]() mutable {
            {
                std::unique_lock<std::mutex> lock(server.mutex);
                // Returns at once when nothing is held. After the minute it goes on and answers
                // anyway, so a test that forgets to release the answers ends late instead of
                // hanging.
                server.changed.wait_for(lock, std::chrono::minutes(1), [&] { return !server.held; });
            }
            answer.set_value(true);
            ++server.answered;
        });
        return future;
    }

private:
    PackageServer& _server;
};

// The answer that the configuration clients give, and the serial numbers they were made for, in
// order. One entry in the list stands for one client the service asked for.
struct ConfigServer {
    firmware_configurator::ServerConfig config;
    std::vector<std::string> serials;
};

// Each request is answered at once and with success, so configuring moves on by the turns of the
// test alone. The configuration is copied when asked for, so a test can change it between
// requests.
class FakeConfigApi : public firmware_configurator::APIInterface {
public:
    explicit FakeConfigApi(ConfigServer& server) : _server(server) {}
    std::future<std::optional<firmware_configurator::ServerConfig>> get_new_config() override {
        return ready_future(std::optional(_server.config));
    }
    std::future<std::optional<bool>> set_utm_online_status(bool) override { return ready_future(std::optional(true)); }
    std::future<std::optional<bool>> set_config_confirm(const firmware_configurator::ServerConfig&) override {
        return ready_future(std::optional(true));
    }

private:
    ConfigServer& _server;
};

// A flashing run that ends at once with the failures the test names.
struct Runs {
    // An address listed here is reported as failed even when the run was not given that device.
    std::vector<uint8_t> failing;  // addresses that fail every run
    std::vector<std::vector<uint8_t>> selections;
    // Read anew on each status query, so a test ends a run by clearing it and taking another turn.
    bool in_progress = false;
    std::shared_ptr<net_device::NetDevice> pipe;
    uint8_t current = 0;
};

// The service gets a new object for each run, while the settings and the record of runs stay in
// the shared Runs. The object itself keeps just the devices it was given, from which it works out
// its result.
class FakeRun : public FlashRun {
public:
    explicit FakeRun(Runs& runs) : _runs(runs) {}
    // The firmware map is ignored, and a status is always returned, so a run that refuses to start
    // is not imitated here. With in_progress false, that first status already holds the final
    // result.
    std::optional<UpdateStatus> update_devices(std::vector<fwpush_core::DeviceInfo> devices,
                                               fwpush_core::FirmwareMap) override {
        std::vector<uint8_t> addresses;
        for (const auto& d : devices) {
            addresses.push_back(d.address);
        }
        _runs.selections.push_back(addresses);
        _devices = devices;
        return get_status();
    }
    UpdateStatus get_status() override {
        UpdateStatus s;
        s.in_progress = _runs.in_progress;
        s.pipe = _runs.pipe;
        s.address = _runs.current;
        if (!s.in_progress) {
            // Each selected device lands in exactly one of the two lists. With failing = {0x30,
            // 0x44} and 0x30 selected, this loop puts 0x30 in failed and leaves flashed empty; the
            // next loop then adds 0x44.
            for (const auto& d : _devices) {
                (std::count(_runs.failing.begin(), _runs.failing.end(), d.address) ? s.failed : s.flashed)
                    .push_back({d, false, 0});
            }
            // Adds the failing addresses that were not selected, which lets a test report a
            // failure for a device the service has no entry for. Selected ones are skipped here,
            // or they would be listed twice.
            for (uint8_t a : _runs.failing) {
                if (std::none_of(_devices.begin(), _devices.end(), [a](const auto& d) { return d.address == a; })) {
                    s.failed.push_back({{kHw, a}, true, 6});
                }
            }
        }
        return s;
    }

private:
    Runs& _runs;
    std::vector<fwpush_core::DeviceInfo> _devices;
};

// Builds a record as one id byte, the payload's length in four bytes with the lowest first, then
// the payload. For example, record(5, {3, 0, 0, 0}) gives the nine bytes 05 04 00 00 00 03 00 00
// 00.
Bytes record(uint8_t id, const Bytes& payload) {
    Bytes out{id};
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A record missing its last byte.
Bytes cut(Bytes bytes) {
    // The length field stays as it was, so the record now promises one byte more than it carries.
    // The input must not be empty.
    bytes.pop_back();
    return bytes;
}

// The payload has 73 bytes: hw_id at 4, the serial at 8 to 39, the version at 40 to 71 and the
// sender at 72; bytes 0 to 3 stay zero. Texts are cut at 32 bytes. A shorter one is followed by
// zeros, while one of exactly 32 fills its field and has no terminating zero, which the discovery
// test uses.
Bytes device_info_record(uint32_t hw_id, const std::string& serial, const std::string& version, uint8_t sender) {
    Bytes p(73, 0);
    memcpy(p.data() + 4, &hw_id, 4);
    memcpy(p.data() + 8, serial.data(), std::min<size_t>(serial.size(), 32));
    memcpy(p.data() + 40, version.data(), std::min<size_t>(version.size(), 32));
    p[72] = sender;
    return record(1, p);
}

// Runs one service on a clock that moves when a test sets it. Time goes in through step_at,
// messages through hear_device and send_config, and what the service prints gathers in out, which
// tests search or clear. The far end of its device is kept in bus, for reading what it sent.
class FwPushAppTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        std::filesystem::create_directory(at("fw"));
        std::filesystem::create_directory(at("apt"));
        // The spec leaves the version at its default. The tests count on v1.0.0 being older than
        // that and on v1.1.0 being current.
        PackageSpec spec;
        spec.hw_id = kHw;
        spec.items = {firmware_tools::test::ItemSpec{0x08000000, 64, 1, 1, 0}};
        firmware_tools::test::write_package(at("fw/app.ofw"), spec);
        fwpush_core::test::write_apt_script(at("apt"), fwpush_core::test::ScriptEnd{});
        // start() hands init a ready pipe device, so this text does not choose the device.
        config.interface = "unused";
        config.firmware_directory = at("fw");
        config.configuration_server = "https://cfg.example/api";
        config.apt_directory = at("apt");
        config.use_https = true;
    }

    void start() {
        // Reset here because a test may start the service more than once, and each start has to
        // count from the same moment.
        now = kStart;
        // The replaceable parts are set before init, which begins the initial wait. Set later,
        // that wait would be measured from the real clock and the fake times would mean nothing to
        // it.
        app = std::make_unique<FwPushApp>();
        app->clock = [this] { return now; };
        app->update_api_factory = [this](const FwPushApp::ornet_config& c, bool https) {
            // The real factory runs first, so its check of the host and its error line stay part
            // of the test. Its client is then dropped for the fake one, and a refusal is passed on
            // as null.
            std::unique_ptr<fwpush_core::APIInterface> api = FwPushApp::create_update_api(c, https);
            if (api == nullptr) {
                return api;
            }
            ++package_server.clients;
            // Both returns of the lambda need the same type for it to be deduced, hence the
            // conversion to a pointer to the interface.
            return std::unique_ptr<fwpush_core::APIInterface>(std::make_unique<FakePackageApi>(package_server));
        };
        app->config_api_factory = [this](const std::string&, const std::string& serial, const std::string&) {
            config_server.serials.push_back(serial);
            return std::make_unique<FakeConfigApi>(config_server);
        };
        app->run_factory = [this] { return std::make_unique<FakeRun>(runs); };
        net_device::NetDevicePipePair pipes = net_device::create_pipe_devices(8192);
        // Address 6 becomes the source of the frames the service sends, which the tests check.
        pipes.first->set_address(6);
        pipes.second->set_address(255);
        // Taken before the device moves into the service, because the handlers need a reference to
        // it afterwards. It stays valid as long as this service object does.
        device = pipes.first.get();
        bus = std::move(pipes.second);
        out += capture_stdout([&] { app->init(config, std::move(pipes.first), "cfg-key-word"); });
    }

    // One turn without the wait: the state step, the report, the end.
    void step_at(int64_t t) {
        // The clock and the argument given to step must agree, since handlers called after this
        // turn read the time from the clock.
        now = t;
        // The order matters: end_turn clears the mark of a newly arrived configuration, so both
        // the state step and the report have to see it first. Called earlier, it would hide the
        // configuration from them.
        out += capture_stdout([&] {
            app->step(now);
            app->report_status(now);
            app->end_turn();
        });
    }

    void hear_device(uint8_t address, const std::string& serial, const std::string& version = "v1.0.0",
                     uint8_t sender = 1) {
        // The record has to outlive the call, because the frame just points at its bytes. Set now
        // before calling this helper: the time of hearing decides when the device counts as
        // silent.
        const Bytes r = device_info_record(kHw, serial, version, sender);
        out += capture_stdout(
            [&] { app->on_frame(*device, net_device::Frame{4, address, 255, ConstSlice<uint8_t>{r.data(), r.size()}}); });
    }

    void send_config(const device_config& c, uint8_t peer = 0x21) {
        // The configuration goes through the real serializer, and the result is then split by
        // hand: byte 0 is the id, bytes 1 to 4 are the length, and the payload starts at byte 5. A
        // failed assertion here leaves this helper but not the test that called it.
        SliceAlloc<uint8_t, 512> buffer;
        ASSERT_GT(msgcodec_wrapper::serialize(c, buffer), 0);
        const ::msgcodec::MessageInfo info{static_cast<uint32_t>(buffer.len - 5), buffer.data[0], buffer.data + 5};
        out += capture_stdout([&] { app->handle_data_message(peer, 8, info); });
    }

    // Gives a configuration whose hash differs from others in its first byte alone. The tests use
    // cfg_id 0 for a configured node and other values for one that asks for configuration; utm 0
    // means there is no package server to report to.
    static device_config node_config(uint8_t cfg_id, uint8_t hash_byte, uint32_t utm, const char* serial = "SN-0001") {
        device_config c{};
        // Copying at most one byte less than the field leaves the zero from the initialisation as
        // terminator. The test for an unterminated serial has to overwrite the whole field itself.
        strncpy(reinterpret_cast<char*>(c.device_serial), serial, sizeof(c.device_serial) - 1);
        c.hash[0] = hash_byte;
        c.cfg_id = cfg_id;
        c.ornet_config.utm_ornet_addr = utm;
        c.ornet_config.node_ornet_addr = 0x2001;
        strcpy(reinterpret_cast<char*>(c.ornet_config.utm_inet_host), "pkg.example");
        return c;
    }

    // Frames the service sent on its device, read from the far end.
    std::vector<net_device::Frame> sent_frames() {
        struct Recorder : net_device::NetDeviceMessageHandlerI {
            std::vector<Bytes> data;
            std::vector<net_device::Frame> frames;
            void on_frame(net_device::NetDevice&, const net_device::Frame& f) override {
                // The bytes are copied during the callback, since the frame's slice refers to
                // memory of the device that need not hold the same bytes later.
                data.emplace_back(f.data.begin(), f.data.end());
                frames.push_back(f);
            }
        } recorder;
        bus->set_handler(&recorder);
        event_system::EventProcessorAlloc<1> events;
        events.add_entry(bus.get());
        events.process(0);
        // The recorder is a local object, so the device must let go of it before this function
        // returns.
        bus->set_handler(nullptr);
        // Points each frame at a copy kept by the fixture. A deque does not move its elements on
        // push_back, so frames returned by an earlier call stay readable too.
        for (size_t i = 0; i < recorder.frames.size(); ++i) {
            sent_data.push_back(recorder.data[i]);
            recorder.frames[i].data = ConstSlice<uint8_t>{sent_data.back().data(), sent_data.back().size()};
        }
        return recorder.frames;
    }

    FwPushApp::Config config;
    std::unique_ptr<FwPushApp> app;
    // Not owned: the service holds the device once start() has run.
    net_device::NetDevice* device = nullptr;
    std::unique_ptr<net_device::NetDevicePipe> bus;
    std::deque<Bytes> sent_data;
    PackageServer package_server;
    ConfigServer config_server;
    Runs runs;
    int64_t now = kStart;
    std::string out;
};

// The wait ends when more than five seconds have passed. At exactly 5,000,000 microseconds the
// state has not changed, and one microsecond later it has.
TEST_F(FwPushAppTest, NoDeviceWithinFiveSeconds) {
    start();
    step_at(kStart + 5 * kSecond);
    EXPECT_EQ(app->state(), FwPushApp::WAIT_DEVICES);
    step_at(kStart + 5 * kSecond + 1);
    EXPECT_EQ(app->state(), FwPushApp::FLASH_DEVICES);
    step_at(kStart + 5 * kSecond + 2);
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: Waiting for 5 seconds for the devices",
                                     "fwpush_core: OFW file loaded: " + at("fw/app.ofw"),
                                     "FwPushSvc: Switch to FLASH_DEVICES", "FwPushSvc: No device to flash",
                                     "FwPushSvc: Switch to IDLE"}));
    EXPECT_TRUE(runs.selections.empty());
}

// A second serial at a known address is reported and does not replace the first. A serial that is
// empty, or that fills its field without a terminating zero, makes no entry at all.
TEST_F(FwPushAppTest, DiscoveryKeepsTheFirstSerialUntilItTimesOut) {
    start();
    // The devices are heard one second after the start, so their five seconds of silence end at
    // six seconds, after the initial wait is over.
    now = kStart + kSecond;
    hear_device(0x30, "SN-A");
    hear_device(0x30, "SN-B");
    hear_device(0x31, "");
    hear_device(0x32, std::string(32, 'S'));
    EXPECT_TRUE(lines_in_order(
        out, {"FwPushSvc: Found new device with address=0x30, hw_id=0x000000a1 and serial=SN-A. Version: v1.0.0",
              "FwPushSvc: WARNING: device with hw_id=0x000000a1 and address 0x30 serial number changed!. ",
              "FwPushSvc: Invalid serial for device with hw_id=0x000000a1 and addr=0x31",
              "FwPushSvc: Invalid serial for device with hw_id=0x000000a1 and addr=0x32"}));
    ASSERT_EQ(app->devices().size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(app->devices().at(0x30).info.serial), "SN-A");

    // Silent for more than 5 s: FLASH_DEVICES drops it.
    step_at(kStart + 6 * kSecond + 1);
    // Last heard at one second, the device has now been silent for 5,000,002 microseconds against
    // a limit of 5,000,000. The turn before this one only changed the state.
    step_at(kStart + 6 * kSecond + 2);
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: Device timeout. Address: 0x30, serial: SN-A, hw_id: 0x000000a1",
                                     "FwPushSvc: No device to flash"}));
    EXPECT_TRUE(app->devices().empty());
    // With the old entry gone the address is free again, so the serial refused above is now taken
    // as that of a new device.
    hear_device(0x30, "SN-B");
    ASSERT_EQ(app->devices().size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(app->devices().at(0x30).info.serial), "SN-B");
}

// The device is older than the package and would otherwise be flashed. By the second step it has
// also been silent for 5,000,002 microseconds, yet it remains in the table, so simulation passes
// over the timeout as well as the flashing.
TEST_F(FwPushAppTest, SimulationFlashesNothing) {
    config.simulation = true;
    start();
    hear_device(0x30, "SN-A");
    step_at(kStart + 5 * kSecond + 1);
    step_at(kStart + 5 * kSecond + 2);
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    EXPECT_TRUE(runs.selections.empty());
    EXPECT_EQ(app->devices().size(), 1u);
}

// Four runs 5 s apart, attempt 0 to 3, then the device is blacklisted for
// good; a failed address missing from the table gets an empty entry that the
// next FLASH_DEVICES drops as timed out.
TEST_F(FwPushAppTest, FailingDeviceIsBlacklistedAfterFourRuns) {
    start();
    runs.failing = {0x30, 0x44};
    int64_t t = kStart + 5 * kSecond + 1;
    now = t;
    // Heard just before the wait ends, so that the device is fresh when the first run selects it.
    hear_device(0x30, "SN-A");
    hear_device(0x31, "SN-C", "v1.1.0");  // already current: never selected
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        step_at(t);  // to FLASH_DEVICES
        // The devices must be heard again in each round. Rounds are a little over five seconds
        // apart, so a device last heard in the round before would be dropped as silent instead of
        // being flashed.
        hear_device(0x30, "SN-A");
        hear_device(0x31, "SN-C", "v1.1.0");
        step_at(t + 1);  // the run
        EXPECT_EQ(app->state(), FwPushApp::WAIT_FLASH_RESULTS);
        step_at(t + 2);  // its result
        // The result was taken at t + 2 and the delay counts from there, so this is exactly five
        // seconds later and still too early. The extra microsecond added below lets the next
        // round's first step leave the delay.
        t += 2 + 5 * kSecond;
        if (run < 3) {
            EXPECT_EQ(app->state(), FwPushApp::DELAY_BEFORE_REFLASH);
            step_at(t);
            EXPECT_EQ(app->state(), FwPushApp::DELAY_BEFORE_REFLASH) << "5 s have not yet passed";
            ++t;
        }
    }
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    // Four runs with one address each: 0x31 is current, and 0x44 is known only from the failures
    // and never becomes a candidate.
    EXPECT_EQ(runs.selections, (std::vector<std::vector<uint8_t>>(4, {0x30})));
    EXPECT_TRUE(lines_in_order(
        out, {"FwPushSvc: Start firmware update. Attempt: 0/3, devices number: 1",
              "FwPushSvc: Failed to flash some of the devices", "FwPushSvc: Switch to DELAY_BEFORE_REFLASH",
              "FwPushSvc: Start firmware update. Attempt: 1/3, devices number: 1",
              "FwPushSvc: Start firmware update. Attempt: 2/3, devices number: 1",
              "FwPushSvc: Start firmware update. Attempt: 3/3, devices number: 1",
              "FwPushSvc: WARNING: failed to flash device with hw_id=0x000000a1 and addr=0x30. Blacklisting",
              "FwPushSvc: WARNING: failed to flash device with hw_id=0x000000a1 and addr=0x44. Blacklisting",
              "FwPushSvc: Switch to IDLE"}));
    EXPECT_TRUE(app->devices().at(0x30).blacklisted);
    EXPECT_TRUE(app->devices().at(0x44).blacklisted);
    // Attempts count from 0, so the fourth and last run is number 3, and going idle does not reset
    // it.
    EXPECT_EQ(app->attempt(), 3u);

    // A package check that finds its list installed leads to FLASH_DEVICES:
    // the blacklisted device stays out, the empty entry times out.
    write("apt/pkg-cache.txt", "h-1\n");
    // The hash equals the one in the cache file, so the installer has nothing to install and the
    // service goes on to FLASH_DEVICES.
    package_server.list = fwpush_core::PackagesInfo{{}, {}, "h-1"};
    now = t;
    hear_device(0x30, "SN-A");
    // Hash byte 7 differs from the stored hash, which is still all zero, and this difference is
    // what starts the package check.
    send_config(node_config(0, 7, 4096));
    out.clear();
    step_at(t);
    // The bound on the steps keeps a state machine that got stuck from looping forever; the
    // assertion after it then fails and shows the printout.
    for (int i = 1; i < 6 && app->state() != FwPushApp::IDLE; ++i) {
        step_at(t + i);
    }
    ASSERT_EQ(app->state(), FwPushApp::IDLE) << out;
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: Ornet config changed.", "FwPushSvc: Installation finished",
                                     "FwPushSvc: Switch to FLASH_DEVICES",
                                     "FwPushSvc: Device timeout. Address: 0x44, serial: , hw_id: 0x00000000",
                                     "FwPushSvc: No device to flash"}));
    EXPECT_EQ(runs.selections.size(), 4u);
}

// Checks when the periodic package check comes round, and that a configuration with an unchanged
// hash neither brings it forward nor puts it off, even when one arrives on every turn.
TEST_F(FwPushAppTest, PackageChecks) {
    struct Case {
        const char* name;
        int64_t period_us;
        bool config_every_turn;
        int64_t first_check_after_us;  // -1: never within 30 s
    };
    const Case cases[] = {
        {"period 10 s", 10 * kSecond, false, 10 * kSecond},
        {"period 10 s, a device_config every turn", 10 * kSecond, true, 10 * kSecond},
        {"period 0: no periodic check", 0, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before start(), because the service gets its configuration in init.
        config.check_period_us = c.period_us;
        start();
        out.clear();
        step_at(kStart + 5 * kSecond + 1);
        step_at(kStart + 5 * kSecond + 2);  // IDLE, last check now
        const int64_t idle_at = now;
        send_config(node_config(0, 7, 4096));
        step_at(idle_at + 1);  // takes the config over
        ASSERT_EQ(app->state(), FwPushApp::PREPARE_FIRMWARE_INSTALLER);
        // The list's hash is installed already: back to FLASH_DEVICES, IDLE.
        write("apt/pkg-cache.txt", "h-1\n");
        package_server.list = fwpush_core::PackagesInfo{{}, {}, "h-1"};
        // The steps are one microsecond apart, so the pass through the installer takes next to no
        // time on the fake clock and does not blur the period measured below.
        for (int i = 0; i < 6 && app->state() != FwPushApp::IDLE; ++i) {
            step_at(now + 1);
        }
        ASSERT_EQ(app->state(), FwPushApp::IDLE);
        // The period is measured from the return to IDLE and not from the first time the service
        // was idle.
        const int64_t back_at = now;
        int64_t checked_after = -1;
        // Moves in steps of half a second. With a period of ten seconds, the turn at 10.0 is not
        // yet past it, so the check is seen at 10.5, the upper bound that the test allows.
        for (int64_t t = back_at + kSecond / 2; t < back_at + 30 * kSecond; t += kSecond / 2) {
            if (c.config_every_turn) {
                send_config(node_config(0, 7, 4096));
            }
            step_at(t);
            if (app->state() == FwPushApp::PREPARE_FIRMWARE_INSTALLER) {
                checked_after = t - back_at;
                break;
            }
        }
        if (c.first_check_after_us < 0) {
            EXPECT_EQ(checked_after, -1);
        } else {
            EXPECT_GT(checked_after, c.first_check_after_us);
            EXPECT_LE(checked_after, c.first_check_after_us + kSecond / 2);
        }
    }
}

// Follows one node's configurations through the service: the first hash is new and starts a
// package check, and the same hash later marks the node as ready.
TEST_F(FwPushAppTest, ConfigurationRecords) {
    start();
    step_at(kStart + 5 * kSecond + 1);
    step_at(kStart + 5 * kSecond + 2);
    ASSERT_EQ(app->state(), FwPushApp::IDLE);

    // First config after start-up, cfg_id 0: its hash differs from the
    // all-zero stored one.
    send_config(node_config(0, 7, 4096));
    // Receiving a configuration does not change the state by itself; the next turn acts on it.
    step_at(now + 1);
    EXPECT_EQ(app->state(), FwPushApp::PREPARE_FIRMWARE_INSTALLER);
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: Ornet config changed.",
                                     "FwPushSvc: Switch to PREPARE_FIRMWARE_INSTALLER"}));
    EXPECT_FALSE(app->ready());
    // The status report followed the config: ready false, error false.
    ASSERT_EQ(package_server.reports.size(), 1u);
    EXPECT_EQ(package_server.reports[0], std::make_pair(false, false));

    // Installed already: back to IDLE through FLASH_DEVICES.
    write("apt/pkg-cache.txt", "h-1\n");
    package_server.list = fwpush_core::PackagesInfo{{}, {}, "h-1"};
    // Six steps are more than the way through the installer and FLASH_DEVICES needs here, and the
    // assertion after the loop catches a service that did not get back.
    for (int i = 0; i < 6 && app->state() != FwPushApp::IDLE; ++i) {
        step_at(now + 1);
    }
    ASSERT_EQ(app->state(), FwPushApp::IDLE);

    // The same hash again: ready, and it stays set.
    send_config(node_config(0, 7, 4096));
    step_at(now + 2 * kSecond);
    EXPECT_TRUE(app->ready());
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    // The hash is new, but the UTM address is 0, and the node stays ready.
    send_config(node_config(0, 8, 0));
    step_at(now + 1);
    EXPECT_TRUE(app->ready());

    // A malformed or text-carrying record changes nothing.
    device_config with_text = node_config(0, 9, 4096);
    with_text.ornet_config.generic_config_json = "{}";
    out.clear();
    send_config(with_text);
    // Compared as a whole, because the text was cleared before: the record is refused in the
    // handler with this one line and nothing else.
    EXPECT_EQ(out, "FwPushSvc: ERROR: failed to parse device config!\n");
}

// A report is sent when a configuration with a UTM address arrives, the one before has been
// answered and more than a second has passed. The test breaks these conditions one at a time.
TEST_F(FwPushAppTest, StatusReportsNeverStallTheLoop) {
    start();
    step_at(kStart + 5 * kSecond + 1);
    step_at(kStart + 5 * kSecond + 2);
    // The server keeps its answer for as long as the test holds it (a minute
    // at most): passes of the loop made while it is held waited for nothing.
    package_server.hold_answers(true);
    send_config(node_config(0, 7, 0));  // no UTM address: no report
    step_at(now + 2 * kSecond);
    EXPECT_TRUE(package_server.reports.empty());
    // The turns are two seconds apart, so the time limit would allow a report on each of them. It
    // is the unanswered first report that holds back the other four.
    for (int i = 0; i < 5; ++i) {
        send_config(node_config(0, 7, 4096));
        step_at(now + 2 * kSecond);
    }
    EXPECT_EQ(package_server.answered, 0u) << "the loop does not wait for the server";
    EXPECT_EQ(package_server.reports.size(), 1u) << "no second report while one is in flight";
    EXPECT_TRUE(app->report_in_flight());
    package_server.hold_answers(false);
    // The answer comes from a real thread, so this waits in real time while the fake clock stands
    // still.
    ASSERT_TRUE(orvanta::test::wait_until([&] { return package_server.answered == 1; }));
    send_config(node_config(0, 7, 4096));
    step_at(now + 2 * kSecond);
    EXPECT_EQ(package_server.reports.size(), 2u);
    // At most one a second, also once the last is answered.
    ASSERT_TRUE(orvanta::test::wait_until([&] { return package_server.answered == 2; }));
    send_config(node_config(0, 7, 4096));
    // The last report is answered, so the half second since it was sent is the one thing that
    // stops a third.
    step_at(now + kSecond / 2);
    EXPECT_EQ(package_server.reports.size(), 2u);

    // A report that cannot be made (no host) leaves the last report time
    // alone, so the next config tries again.
    device_config no_host = node_config(0, 7, 4096);
    memset(no_host.ornet_config.utm_inet_host, 0, sizeof(no_host.ornet_config.utm_inet_host));
    send_config(no_host);
    // More than two seconds have passed since the last report, so this one is due and fails for
    // want of a host alone.
    step_at(now + 2 * kSecond);
    EXPECT_EQ(package_server.reports.size(), 2u);
    send_config(node_config(0, 7, 4096));
    // Just one microsecond after the failed try. Had that try counted as a report, the limit of
    // one second would have blocked this one.
    step_at(now + 1);
    EXPECT_EQ(package_server.reports.size(), 3u);
}

// A configuration with a nonzero cfg_id makes the service ask the configuration server, send the
// answer to the node and wait until the node reports the hash the server gave.
TEST_F(FwPushAppTest, ConfiguresANewNode) {
    start();
    step_at(kStart + 5 * kSecond + 1);
    step_at(kStart + 5 * kSecond + 2);
    config_server.config.finalized = true;
    config_server.config.hash[0] = 0x5A;
    config_server.config.config.utm_ornet_addr = 4096;

    send_config(node_config(3, 0, 0, "SN-0001"), 0x21);
    step_at(now + 1);
    EXPECT_EQ(app->state(), FwPushApp::CONFIGURING);
    EXPECT_EQ(config_server.serials, (std::vector<std::string>{"SN-0001"}));
    // Each turn moves the clock by more than a second, which gives the configurator time to fetch
    // the configuration and send it.
    for (int i = 0; i < 5; ++i) {
        step_at(now + kSecond + 1);
    }
    // The configurator sends set_config to the node that asked.
    const std::vector<net_device::Frame> frames = sent_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].protocol, 8);
    EXPECT_EQ(frames[0].src, 6);
    EXPECT_EQ(frames[0].dst, 0x21);
    // The total is 89 bytes: 5 for the guarantor, 5 for the id and length of the record, and 79 of
    // payload.
    EXPECT_EQ(frames[0].data.len, 5u + 5 + 79) << "guarantor header, record header, 79-byte set_config";

    // The node now reports the hash byte 0x5A set on the server above, which tells the
    // configurator that the configuration has arrived.
    device_config holds = node_config(3, 0x5A, 0, "SN-0001");
    send_config(holds, 0x21);
    step_at(now + kSecond + 1);
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: Starting device configuration with serial: SN-0001",
                                     "FwPushSvc: Switch to CONFIGURING", "FirmwareConfigurator: Configuration finished",
                                     "FwPushSvc: Configuration finished.", "Switch to IDLE"}));
    EXPECT_EQ(out.find("cfg-key-word"), std::string::npos) << "the key is never printed";
}

// A serial that is empty or has no terminating zero is refused before a client for the
// configuration server is made, so the list of serials stays empty.
TEST_F(FwPushAppTest, InvalidSerialsStayIdle) {
    start();
    step_at(kStart + 5 * kSecond + 1);
    step_at(kStart + 5 * kSecond + 2);
    send_config(node_config(3, 0, 0, ""));
    step_at(now + 1);
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    device_config unterminated = node_config(4, 0, 0);
    // Overwrites the whole field, including the zero that node_config leaves at its end.
    memset(unterminated.device_serial, 'S', sizeof(unterminated.device_serial));
    send_config(unterminated);
    step_at(now + 1);
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: ERROR: invalid device serial", "FwPushSvc: ERROR: invalid device serial"}));
    EXPECT_TRUE(config_server.serials.empty());
}

// During a run, frames of the current device go to the main-side pipe
// unchanged and the worker's frames go to the device from the service's
// address; nothing is relayed outside a run.
TEST_F(FwPushAppTest, RelaysOnlyDuringARun) {
    start();
    // This second pair stands between the service and the flashing worker, apart from the pair
    // that plays the bus. The service gets the first end through the run's status, and the test
    // reads the second as the worker would.
    net_device::NetDevicePipePair pipes = net_device::create_pipe_devices(8192);
    pipes.first->set_address(255);
    pipes.second->set_address(255);
    std::shared_ptr<net_device::NetDevice> main_side = std::move(pipes.first);
    runs.pipe = main_side;
    runs.in_progress = true;
    runs.current = 0x30;

    struct Recorder : net_device::NetDeviceMessageHandlerI {
        // Keeps a copy of the bytes beside each frame, since the frame's own slice should not be
        // read after the callback.
        std::vector<std::pair<net_device::Frame, Bytes>> got;
        void on_frame(net_device::NetDevice&, const net_device::Frame& f) override {
            got.emplace_back(f, Bytes(f.data.begin(), f.data.end()));
        }
    } worker;
    pipes.second->set_handler(&worker);
    auto worker_reads = [&] {
        event_system::EventProcessorAlloc<1> events;
        events.add_entry(pipes.second.get());
        events.process(100000);
    };

    const Bytes from_device = device_info_record(kHw, "SN-A", "v1.0.0", 0);
    const Bytes ack = record(7, {1, 0, 0, 0, 0});
    auto deliver = [&](uint8_t src, const Bytes& bytes) {
        out += capture_stdout([&] {
            app->on_frame(*device, net_device::Frame{4, src, 6, ConstSlice<uint8_t>{bytes.data(), bytes.size()}});
        });
    };

    deliver(0x30, ack);  // WAIT_DEVICES: not relayed
    // Moves the clock close to the end of the initial wait, so the device is still fresh when the
    // run starts two turns later.
    now = kStart + 5 * kSecond;
    hear_device(0x30, "SN-A");
    step_at(kStart + 5 * kSecond + 1);
    step_at(kStart + 5 * kSecond + 2);
    ASSERT_EQ(app->state(), FwPushApp::WAIT_FLASH_RESULTS);
    // One more turn polls the run, whose status carries the pipe and the current address 0x30,
    // before any frame is delivered.
    step_at(now + 1);
    deliver(0x30, ack);
    deliver(0x31, ack);  // another device: not relayed
    worker_reads();
    // Two frames were delivered and one came through. It keeps its source 0x30 and its destination
    // 6, so the worker sees it as the device sent it.
    ASSERT_EQ(worker.got.size(), 1u);
    EXPECT_EQ(worker.got[0].first.src, 0x30);
    EXPECT_EQ(worker.got[0].first.dst, 6);
    EXPECT_EQ(worker.got[0].second, ack);

    const Bytes verify = record(5, {3, 0, 0, 0});
    // Passing the pipe as the device is what marks this frame as the worker's. On its way to the
    // bus the source changes from 255 to 6, while destination, protocol and bytes stay.
    app->on_frame(*main_side, net_device::Frame{4, 255, 0x30, ConstSlice<uint8_t>{verify.data(), verify.size()}});
    const std::vector<net_device::Frame> frames = sent_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].protocol, 4);
    EXPECT_EQ(frames[0].src, 6);
    EXPECT_EQ(frames[0].dst, 0x30);
    EXPECT_EQ(Bytes(frames[0].data.begin(), frames[0].data.end()), verify);

    // The run now reports 0x30 as flashed and nothing as failed, so the next turn goes to IDLE
    // without a delay.
    runs.in_progress = false;
    step_at(now + 1);
    EXPECT_EQ(app->state(), FwPushApp::IDLE);
    deliver(0x30, ack);
    worker_reads();
    EXPECT_EQ(worker.got.size(), 1u);
    main_side->set_handler(nullptr);
}

TEST_F(FwPushAppTest, MalformedBootloaderFrames) {
    start();
    struct Case {
        Bytes bytes;
        std::string line;
    };
    // Four bytes are fewer than the five of a record header. The cut record promises 40 payload
    // bytes and carries 39. The third is a whole record whose payload is one byte short of the 73
    // needed. The last has an id that is passed over without a line. Source 48 is 0x30 in decimal.
    const Case cases[] = {
        {{1, 2, 3, 4}, "FwPushSvc: Error getting firmware info from bootloader frame. Src: 48, dst: 6"},
        {cut(record(1, Bytes(40, 0))), "FwPushSvc: Error getting firmware info from bootloader frame. Src: 48, dst: 6"},
        {record(1, Bytes(72, 0)), "FwPushSvc: Error parsing device_info_msg. Src: 48, dst: 6"},
        {record(9, {}), ""},
    };
    for (const Case& c : cases) {
        const std::string printed = capture_stdout([&] {
            app->on_frame(*device, net_device::Frame{4, 0x30, 6, ConstSlice<uint8_t>{c.bytes.data(), c.bytes.size()}});
        });
        EXPECT_EQ(printed, c.line.empty() ? "" : c.line + "\n");
    }
    EXPECT_TRUE(app->devices().empty());
}

// Start-up failures: the program ends with status 1 after its lines.
TEST_F(FwPushAppTest, StartUpFailures) {
    write("key.txt", "cfg-key-word\n");
    write("empty-key.txt", "");
    write("blank-key.txt", " \n\t\n");
    const std::string good = R"({"interface": "udp://127.0.0.1:0:127.0.0.1:9/6", "firmware-directory": ")" + at("fw") +
                             R"(", "key-file": ")" + at("key.txt") +
                             R"(", "configuration-server": "https://cfg.example", "apt-directory": ")" + at("apt") +
                             R"(", "sim-config": false, "fw-check-period-ms": 60000, "fwpush-use-https": true})";
    // Makes a variant of the good configuration by replacing the first match, so each case differs
    // from it in one place. The check catches a fragment that no longer occurs there, which would
    // otherwise leave the case testing nothing.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at_key = text.find(from);
        EXPECT_NE(at_key, std::string::npos) << from;
        return text.replace(at_key, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string config;  // "" for no file at all, "{pipe}" for the FIFO
        std::vector<std::string> lines;
    };
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
    const std::string parse_failed = "FwPushSvc: Failed to parse configuration file";
    // Each error of the file names it and what is wrong, never in the JSON
    // library's own words.
    const std::string in_file = "ERROR: " + at("cfg.json") + ": ";
    // The cases follow the order of start-up: opening the file, parsing it, its fields, the
    // interface, then the key. Each leaves the earlier steps intact so that its own is the first
    // to fail. In the bad JSON, the text is 14 characters long, so the error is reported at column
    // 15.
    const Case cases[] = {
        {"missing file", "", {"Failed to open configuration file: " + at("none.json") + ": No such file or directory",
                              parse_failed}},
        // Refused at once: a FIFO without a writer holds a plain open for good.
        {"a FIFO", "{pipe}", {"Failed to open configuration file: " + at("pipe") + ": not a regular file", parse_failed}},
        {"bad JSON", "{\"interface\": ",
         {in_file + "not JSON: parse error at line 1, column 15: syntax error while parsing value - unexpected end of "
                    "input; expected '[', '{', or a literal",
          parse_failed}},
        {"missing key", with("\"sim-config\": false, ", ""), {in_file + "missing \"sim-config\" field", parse_failed}},
        {"missing period", with("\"fw-check-period-ms\": 60000, ", ""),
         {in_file + "missing \"fw-check-period-ms\" field", parse_failed}},
        {"wrong type", with("\"sim-config\": false", "\"sim-config\": \"no\""),
         {in_file + "\"sim-config\" must be a boolean", parse_failed}},
        {"period as text", with("60000", "\"60000\""), {in_file + "\"fw-check-period-ms\" must be a number", parse_failed}},
        {"interface as a number", with("\"udp://127.0.0.1:0:127.0.0.1:9/6\"", "6"),
         {in_file + "\"interface\" must be a string", parse_failed}},
        {"https as a number", with("\"fwpush-use-https\": true", "\"fwpush-use-https\": 1"),
         {in_file + "\"fwpush-use-https\" must be a boolean", parse_failed}},
        {"not an object", "[1, 2]", {in_file + "the configuration must be a JSON object", parse_failed}},
        {"negative period", with("60000", "-1"),
         {in_file + "\"fw-check-period-ms\" must be a whole number of milliseconds, 0 or more", parse_failed}},
        {"fractional period", with("60000", "1.5"),
         {in_file + "\"fw-check-period-ms\" must be a whole number of milliseconds, 0 or more", parse_failed}},
        {"refused interface", with("udp://127.0.0.1:0:127.0.0.1:9/6", "tcp://x/6"),
         {"ERROR: unsupported interface type \"tcp\", supported types: serial, can, udp, udpserial",
          "FwPushSvc: Failed to create net device"}},
        {"missing key file", with(at("key.txt"), at("nokey.txt")),
         {"FwPushSvc: ERROR: failed to load configuration server key file: " + at("nokey.txt") +
          ": No such file or directory"}},
        {"key file a FIFO", with(at("key.txt"), at("pipe")),
         {"FwPushSvc: ERROR: failed to load configuration server key file: " + at("pipe") + ": not a regular file"}},
        // Requests without a key would only be refused by the server.
        {"empty key file", with(at("key.txt"), at("empty-key.txt")),
         {"FwPushSvc: ERROR: configuration server key file is empty: " + at("empty-key.txt")}},
        {"blank key file", with(at("key.txt"), at("blank-key.txt")),
         {"FwPushSvc: ERROR: configuration server key file is empty: " + at("blank-key.txt")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This name is used for the case without a file, and no case ever writes it.
        std::string path = at("none.json");
        if (c.config == "{pipe}") {
            path = at("pipe");
        } else if (!c.config.empty()) {
            path = at("cfg.json");
            write("cfg.json", c.config);
        }
        // Starts at a value the test does not accept, so a run that never sets it cannot pass.
        int status = -1;
        const std::string printed = firmware_tools::test::run_for_output({FWPUSH, "-c", path}, status);
        EXPECT_EQ(status, 1) << printed;
        EXPECT_TRUE(lines_in_order(printed, c.lines));
        EXPECT_EQ(printed.find("cfg-key-word"), std::string::npos);
        EXPECT_EQ(printed.find("json.exception"), std::string::npos) << printed;
    }
    // A command line it cannot take: one line that says where the options
    // are listed.
    int status = -1;
    const std::string printed = firmware_tools::test::run_for_output({FWPUSH, "--bogus"}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed, "Option \u2018bogus\u2019 does not exist (fwpush --help lists the options)\n");
}

// SIGHUP (a closed terminal, a dropped remote login) ends the service as
// SIGTERM and SIGINT do: by the signal, at once, with nothing of its own
// left to write.
TEST_F(FwPushAppTest, SigHupEndsTheServiceAsSigTermDoes) {
    write("key.txt", "cfg-key-word\n");
    write("cfg.json", R"({"interface": "udp://127.0.0.1:0:127.0.0.1:9/6", "firmware-directory": ")" + at("fw") +
                          R"(", "key-file": ")" + at("key.txt") +
                          R"(", "configuration-server": "https://cfg.example", "apt-directory": ")" + at("apt") +
                          R"(", "sim-config": true, "fw-check-period-ms": 0, "fwpush-use-https": true})");
    for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        // Truncated for each signal, or the waiting line of the round before would satisfy the
        // wait below before the new process is ready.
        const int log = ::open(at("fwpush.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        std::vector<std::string> args = {FWPUSH, "-c", at("cfg.json")};
        const pid_t pid = orvanta::test::detail::spawn(args, -1, log, -1);
        ::close(log);
        ASSERT_GT(pid, 0);
        // The line appears after main has set up its handling of stop signals, so the signal sent
        // next meets a service with that handling in place.
        EXPECT_TRUE(orvanta::test::wait_until(
            [&] { return read("fwpush.log").find("Waiting for 5 seconds for the devices") != std::string::npos; }))
            << read("fwpush.log");
        ::kill(pid, signal);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        // The process must have died by the signal itself. An ordinary exit, even with a nonzero
        // status, fails the check.
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal) << read("fwpush.log");
    }
}

// Started with its standard output and error closed, the service keeps its
// printout off the node's bus: on a serial bus the line gets none of it, and
// the closed descriptors are held, not taken by the line.
TEST_F(FwPushAppTest, WithItsOutputClosedThePrintoutStaysOffTheBus) {
    // This terminal pair takes the place of the fixture's pipe, whose name it hides in this test.
    orvanta::test::PtyPair bus;
    ASSERT_TRUE(bus.ok());
    write("key.txt", "cfg-key-word\n");
    write("cfg.json", R"({"interface": "serial://)" + bus.slave_path + R"(:115200/6", "firmware-directory": ")" +
                          at("fw") + R"(", "key-file": ")" + at("key.txt") +
                          R"(", "configuration-server": "https://cfg.example", "apt-directory": ")" + at("apt") +
                          R"(", "sim-config": true, "fw-check-period-ms": 0, "fwpush-use-https": true})");
    const orvanta::test::LineRun run =
        orvanta::test::run_on_line_with_output_closed(bus, {FWPUSH, "-c", at("cfg.json")}, true);
    ASSERT_TRUE(run.opened);
    // Both descriptors turn out to be open on the root directory, so the serial line opened later
    // could not be given their numbers.
    EXPECT_EQ(run.output_target, "/");
    EXPECT_EQ(run.error_target, "/");
    EXPECT_EQ(run.bytes.find("FwPushSvc"), std::string::npos) << run.bytes;
}

// The package server's host as the node reports it: a host the URL can
// hold, and none that no server can have in any spelling libcurl reads
// ("0" is 0.0.0.0 to it), as a node configured before these were refused
// may still report.
TEST(FwPushApi, PackageServerHosts) {
    struct Case {
        const char* host;
        // An empty text means refused with no reason added to the line; any other text is the
        // reason expected after the field's name.
        const char* refusal;  // null: made
    };
    const char* const no_host = "not a host name or IP address";
    const Case cases[] = {
        {"pkg.example", nullptr},
        {"10.0.0.9", nullptr},
        {"[fd00::9]", nullptr},
        {"[::1]", nullptr},
        {"127.1", nullptr},
        {"", ""},
        {"a/b", no_host},
        {"a b", no_host},
        {"x@evil", no_host},
        {"h:8080", no_host},
        {"[fd00::9]x", no_host},
        {"a?b", no_host},
        {"a..b", no_host},
        {"-pkg.example", no_host},
        {"[pkg]", no_host},
        {"pkg-.example", no_host},
        {"0", "no ground server's address: the unset address"},
        {"0.0.0.0", "no ground server's address: the unset address"},
        {"4294967295", "no ground server's address: the broadcast address"},
        {"0xe0000001", "no ground server's address: a multicast group"},
        {"[::]", "no ground server's address: the unset address"},
        {"[ff02::1]", "no ground server's address: a multicast group"},
        {"[::ffff:0.0.0.0]", "no ground server's address: the unset address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        msgs::firmware_configurator::ornet_config config{};
        strncpy(reinterpret_cast<char*>(config.utm_inet_host), c.host, sizeof(config.utm_inet_host) - 1);
        std::unique_ptr<fwpush_core::APIInterface> api;
        const std::string printed = capture_stdout([&] { api = FwPushApp::create_update_api(config, true); });
        EXPECT_EQ(api != nullptr, c.refusal == nullptr);
        std::string line = "FwPushSvc: ERROR: failed to create API object";
        if (c.refusal != nullptr && *c.refusal != '\0') {
            line += std::string(": utm_inet_host is ") + c.refusal;
        }
        // The whole printout is compared, so an accepted host must print nothing and a refused one
        // exactly one line.
        EXPECT_EQ(printed, c.refusal == nullptr ? "" : line + "\n");
    }
}

}  // namespace
}  // namespace orvanta
