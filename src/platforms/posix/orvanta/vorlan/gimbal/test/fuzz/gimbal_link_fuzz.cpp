// Hands frames from the gimbal's link to the vehicle's gimbal driver, between
// clock steps with supervision and parameter synchronisation, and the
// vehicle's own parameter changes: status, parameter values, data vectors
// and tracking status, mostly on the link's protocol. What the driver sends
// back must be whole autopilot records of the link's protocol, addressed to
// the gimbal. The mirrored parameters are the process's: every input starts
// from their defaults.

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/vorlan/gimbal/gimbal_driver.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "gimbal link: %s\n", what);
    abort();
}

class Link : public net_device::NetDevice {
public:
    Link() : NetDevice(1) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        if (frame.protocol != drivers::GimbalDriver::PROTOCOL || frame.dst != drivers::GimbalDriver::GIMBAL_ADDRESS) {
            fail("a frame not for the gimbal");
        }
        const size_t used = ::msgcodec::for_each_message(frame.data.data, frame.data.len,
                                                         [](const ::msgcodec::MessageInfo&) {});
        if (used != frame.data.len || used == 0) {
            fail("a frame that is not whole records");
        }
        return 0;
    }
};

class Reports : public drivers::GimbalHandler {
public:
    void on_camera_status(const msgs::autopilot::gimbal_camera_status&) override {}
    void on_data_vector(const msgs::autopilot::data_vector& data_vector) override {
        // The samples must lie in what the driver keeps.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < data_vector.data.len; ++i) {
            sum = static_cast<uint8_t>(sum + data_vector.data.data[i]);
        }
        (void)sum;
    }
};

constexpr uint8_t kIds[] = {msgs::autopilot::gimbal_camera_status::ID, msgs::autopilot::parameter_value::ID,
                            msgs::autopilot::parameter_value::ID, msgs::autopilot::data_vector::ID,
                            msgs::autopilot::tracking_status::ID};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int64_t now = 0;
    now = 1'000'000'000;
    parameter_list()->reset();
    fuzz::FuzzInput in(data, size);
    drivers::ParametersUpdateTopic parameters_update{"FUZZ_PARAMETERS_UPDATE", -1, 0, false};
    drivers::TrackingStatusTopic tracking{"FUZZ_TRACKING_STATUS", -1, 0, false};
    Link link;
    Reports reports;
    const auto driver = std::make_unique<drivers::GimbalDriver>(link, &parameters_update, &tracking);
    driver->clock = [] { return now; };
    driver->set_handler(&reports);
    driver->set_sync_parameters(in.take_bool());
    while (!in.empty()) {
        switch (in.take<uint8_t>() % 4) {
            case 0:
            case 1: {
                // One frame: mostly records of the ids the driver reads, with
                // their sizes as given.
                std::vector<uint8_t> bytes;
                for (int n = in.take<uint8_t>() % 4; n >= 0 && !in.empty(); --n) {
                    const uint8_t pick = in.take<uint8_t>();
                    const uint8_t id = pick < 0xF0 ? kIds[pick % std::size(kIds)] : in.take<uint8_t>();
                    const std::span<const uint8_t> payload = in.take_sized_bytes(300);
                    const size_t at = bytes.size();
                    bytes.resize(at + ::msgcodec::HEADER_SIZE);
                    bytes[at] = id;
                    ::msgcodec::store<uint32_t>(bytes.data() + at + 1, static_cast<uint32_t>(payload.size()));
                    bytes.insert(bytes.end(), payload.begin(), payload.end());
                }
                if (in.take<uint8_t>() == 0xFF && !bytes.empty()) {
                    bytes.pop_back();  // a frame cut short
                }
                const uint8_t protocol = in.take<uint8_t>() < 0xF8 ? drivers::GimbalDriver::PROTOCOL : 0;
                driver->on_frame(link, net_device::Frame{protocol, drivers::GimbalDriver::GIMBAL_ADDRESS, 1,
                                                         {bytes.data(), bytes.size()}});
                break;
            }
            case 2: {
                // The vehicle's side changes one of the mirrored parameters.
                auto& list = driver->parameters().list;
                ParameterBase* parameter = list[in.take<uint8_t>() % list.size];
                uint8_t value[8] = {};
                in.fill(value, sizeof(value));
                if (parameter->set_value(value, parameter_value_width(parameter->type))) {
                    parameter->changed = true;
                    parameters_update.publish(msgs::autopilot::parameters_update{});
                }
                break;
            }
            default:
                now += in.take<uint32_t>() % 2'000'000;
                driver->update();
                break;
        }
    }
    return 0;
}
