// Reads datagrams as the UDP frame device does: the three-byte header and the
// payload up to the datagram's end. A frame is read exactly from a datagram
// longer than the header, and from no other.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/net_device_udp/net_device_udp.h"

namespace {

using orvanta::ConstSlice;
using orvanta::net_device::Frame;
using orvanta::net_device::NetDeviceUDP;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "UDP datagrams: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvanta::fuzz::FuzzInput in(data, size);
    while (!in.empty()) {
        const std::span<const uint8_t> datagram = in.take_sized_bytes(NetDeviceUDP::DEFAULT_BUF_SIZE + 8);
        Frame frame;
        const bool read = NetDeviceUDP::frame_from_datagram(ConstSlice<uint8_t>{datagram.data(), datagram.size()}, frame);
        if (read != (datagram.size() > NetDeviceUDP::HEADER_SIZE)) {
            fail("a frame read from a datagram too short for one, or none from a longer one");
        }
        if (read && (frame.protocol != datagram[0] || frame.src != datagram[1] || frame.dst != datagram[2] ||
                     frame.data.data != datagram.data() + NetDeviceUDP::HEADER_SIZE ||
                     frame.data.len != datagram.size() - NetDeviceUDP::HEADER_SIZE)) {
            fail("the frame is not the datagram's");
        }
    }
    return 0;
}
