// Flashes a package to a device whose replies come from the input: the
// package is the input's first part (with the CRCs it claims), the device's
// side a script of frames, acks for the command just sent, and silences that
// let the flasher's windows pass. The flasher waits on a clock that only the
// script moves, so every run ends after its bounded resends.

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/fwpush_core/firmware_tools/test/fuzz/package_repair.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/bootloader.h"
#include "orvanta/net_device/net_device.h"

namespace {

using namespace orvanta;
using orvanta::firmware_tools::Flasher;
using orvanta::net_device::Frame;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "bootloader replies: %s\n", what);
    abort();
}

constexpr uint8_t kDeviceAddress = 0x30;

// The host's end of the bus: it keeps the cmd_id of the last command sent so
// that the script can acknowledge it.
class HostDevice : public net_device::NetDevice {
public:
    HostDevice() : NetDevice(1) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const Frame& frame) override {
        if (frame.data.len > Flasher::SEND_BUFFER_SIZE) {
            fail("a command longer than the send buffer");
        }
        if (frame.data.len >= ::msgcodec::HEADER_SIZE + 4) {
            last_cmd_id = ::msgcodec::load<uint32_t>(frame.data.data + ::msgcodec::HEADER_SIZE);
        }
        ++sent;
        return 0;
    }

    uint32_t last_cmd_id = 0;
    size_t sent = 0;
};

// The device's side, played from the input by the flasher's own wait.
struct Script {
    fuzz::FuzzInput* in = nullptr;
    HostDevice* host = nullptr;
    Flasher* flasher = nullptr;
    int64_t now = 1'000'000;
    std::vector<uint8_t> frame;
};
Script script;

void deliver(const std::vector<uint8_t>& bytes, uint8_t protocol, uint8_t src) {
    script.frame = bytes;
    script.frame.shrink_to_fit();
    const Frame frame{protocol, src, 1, ConstSlice<uint8_t>{script.frame.data(), script.frame.size()}};
    script.flasher->on_frame(*script.host, frame);
}

// One wait of the flasher: a step of the script, or, once the script is
// over, the whole wait in silence.
int scripted_select(int, fd_set*, fd_set*, fd_set*, timeval* limit) {
    const int64_t wait = limit == nullptr ? 1'000'000 : limit->tv_sec * 1'000'000 + limit->tv_usec;
    fuzz::FuzzInput& in = *script.in;
    if (in.empty()) {
        script.now += wait > 0 ? wait : 1;
        return 0;
    }
    switch (in.take<uint8_t>() % 4) {
        case 0: {  // any frame
            const uint8_t protocol = in.take_bool() ? in.take<uint8_t>() : firmware_tools::BOOTLOADER_PROTOCOL;
            const uint8_t src = in.take_bool() ? in.take<uint8_t>() : kDeviceAddress;
            const std::span<const uint8_t> bytes = in.take_sized_bytes(300);
            deliver(std::vector<uint8_t>(bytes.begin(), bytes.end()), protocol, src);
            break;
        }
        case 1: {  // an ack, or in_progress, for the command just sent
            std::vector<uint8_t> record(::msgcodec::HEADER_SIZE + msgs::bootloader::in_progress::FIXED_SIZE);
            int n = -1;
            if (in.take_bool()) {
                msgs::bootloader::ack ack;
                ack.cmd_id = script.host->last_cmd_id + in.take<uint8_t>() % 2;
                ack.result = in.take<uint8_t>() % 4 == 0 ? in.take<uint8_t>() : 0;
                n = ::msgcodec::serialize(ack, record.data(), record.size());
            } else {
                msgs::bootloader::in_progress progress;
                progress.cmd_id = script.host->last_cmd_id;
                progress.delay = in.take<uint32_t>();
                n = ::msgcodec::serialize(progress, record.data(), record.size());
            }
            record.resize(n > 0 ? static_cast<size_t>(n) : 0);
            deliver(record, firmware_tools::BOOTLOADER_PROTOCOL, kDeviceAddress);
            break;
        }
        case 2: {  // the device's description
            msgs::bootloader::device_info info;
            in.fill(&info.hw_id, sizeof(info.hw_id));
            in.fill(info.serial, sizeof(info.serial));
            in.fill(info.version, sizeof(info.version));
            info.sender = in.take<uint8_t>() % 3;
            std::vector<uint8_t> record(::msgcodec::HEADER_SIZE + msgs::bootloader::device_info::FIXED_SIZE);
            (void)::msgcodec::serialize(info, record.data(), record.size());
            deliver(record, firmware_tools::BOOTLOADER_PROTOCOL, kDeviceAddress);
            break;
        }
        default:  // part of the wait passes in silence
            script.now += wait > 0 ? static_cast<int64_t>(in.take<uint32_t>() % static_cast<uint64_t>(wait) + 1) : 1;
            break;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::span<const uint8_t> package = in.take_sized_bytes(2048);
    std::vector<uint8_t> image(package.begin(), package.end());
    firmware_tools::fuzz::repair_package(image);
    image.shrink_to_fit();
    const uint8_t flags = in.take<uint8_t>();

    HostDevice host;
    script = Script{};
    script.in = &in;
    script.host = &host;
    Flasher flasher(&host, kDeviceAddress, [] { return script.now; }, [](long us) { script.now += us; });
    script.flasher = &flasher;
    flasher.event_processor().select_fn = scripted_select;
    flasher.event_processor().clock = [] { return script.now; };
    flasher.init();
    (void)flasher.check_and_flash_ofw(ConstSlice<uint8_t>{image.data(), image.size()}, (flags & 1) != 0,
                                      (flags & 2) != 0);
    if ((flags & 4) != 0) {
        (void)flasher.start_app();
    }
    return 0;
}
