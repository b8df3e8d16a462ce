// Feeds CAN frames to a CAN device's reassembly: frames with any identifier
// and length, and the frames of well-formed transfers (so that whole
// transfers get past their CRC) delivered in any order, repeated, altered or
// left out. Every frame delivered must be addressed to the device and fit
// what a transfer can carry.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "orvanta/containers/ring_buffer.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/net_device_can/net_device_can_base.h"

namespace {

using namespace orvanta;
using namespace orvanta::net_device;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "CAN reassembly: %s\n", what);
    abort();
}

// A device whose medium takes every frame and filters nothing.
template <size_t R, size_t B>
class QuietCanDevice : private NetDeviceCanStorage<R, B, 64>, public NetDeviceCanBase {
public:
    explicit QuietCanDevice(device_address address)
        : NetDeviceCanBase(address, this->_can_receivers, this->_can_tx, nullptr) {}

    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int apply_filters(const Slice<CanAcceptanceFilter>&) override { return 0; }
    bool do_write_from_buffer(TxRing& ring) override {
        while (!ring.empty()) {
            ring.pop();
        }
        return true;
    }
};

class Checker : public NetDeviceMessageHandlerI {
public:
    explicit Checker(size_t slot_size) : _slot_size(slot_size) {}

    void on_frame(NetDevice& device, const Frame& frame) override {
        if (!device.accepts(frame.dst)) {
            fail("a frame for another address was delivered");
        }
        if (frame.data.len > CAN_PAYLOAD_MAX || (frame.data.len > CAN_DATA_MAX && frame.data.len > _slot_size)) {
            fail("a frame longer than a transfer or a slot");
        }
        // Reads every byte, so that the sanitizer sees a payload outside its
        // storage.
        unsigned sum = 0;
        for (size_t i = 0; i < frame.data.len; ++i) {
            sum += frame.data.data[i];
        }
        _sum += sum;
    }

private:
    size_t _slot_size;
    unsigned _sum = 0;
};

template <size_t R, size_t B>
void run(fuzz::FuzzInput& in) {
    QuietCanDevice<R, B> device(in.take<uint8_t>());
    Checker checker(B);
    device.set_handler(&checker);
    std::vector<CanFrame> queued;
    while (!in.empty()) {
        switch (in.take<uint8_t>() % 4) {
            case 0: {  // one frame as the medium might deliver it
                CanFrame f;
                f.id = in.take<uint32_t>() & CAN_ID_MASK;
                f.len = in.take<uint8_t>();
                in.fill(f.data, CAN_DATA_MAX);
                device.handle_can_frame(f);
                break;
            }
            case 1: {  // a whole transfer, queued for delivery
                const std::span<const uint8_t> payload = in.take_sized_bytes(CAN_PAYLOAD_MAX + 16);
                Frame frame;
                frame.protocol = in.take<uint8_t>();
                frame.src = in.take<uint8_t>();
                frame.dst = in.take<uint8_t>();
                frame.data = ConstSlice<uint8_t>{payload.data(), payload.size()};
                const uint8_t counter = in.take<uint8_t>();
                if (payload.size() > CAN_PAYLOAD_MAX) {
                    break;
                }
                CanEncoder encoder(frame, counter, CAN_ID_PRIORITY_NORMAL);
                while (!encoder.finished() && queued.size() < 1024) {
                    queued.push_back(encoder.next());
                }
                break;
            }
            case 2: {  // one queued frame, perhaps altered
                if (queued.empty()) {
                    break;
                }
                CanFrame f = queued[in.take<uint16_t>() % queued.size()];
                const uint8_t flip = in.take<uint8_t>();
                f.data[flip & 7] ^= static_cast<uint8_t>(flip >> 3);
                device.handle_can_frame(f);
                break;
            }
            default:  // every queued frame in order
                for (const CanFrame& f : queued) {
                    device.handle_can_frame(f);
                }
                queued.clear();
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    // The device factory's slots, and a few small ones that fill and
    // overflow sooner.
    if (in.take_bool()) {
        run<16, 2048>(in);
    } else {
        run<2, 64>(in);
    }
    return 0;
}
