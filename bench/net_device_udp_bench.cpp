// Frames per second between two UDP devices on the loopback address, against
// plain sendto/recvfrom of the same datagrams between two sockets. On
// loopback a datagram is queued at the receiver within sendto, so each
// iteration sends a burst of frames and reads them on the other side: one
// frame at a time, as a quiet link, or sixteen, as a busy one whose receiver
// finds several datagrams waiting at each wake-up. What the devices add over
// the system calls (header, sender address, acceptance, handler call, the
// select loop) should cost less than a tenth of the raw rate on a busy link.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device_udp/net_device_udp.h"

namespace {

using orvanta::ConstSlice;
using orvanta::InetAddress;
using orvanta::net_device::Frame;
using orvanta::net_device::NetDevice;
using orvanta::net_device::NetDeviceMessageHandlerI;
using orvanta::net_device::NetDeviceUDP;

class Counter : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice&, const Frame& frame) override {
        ++frames;
        bytes += frame.data.len;
    }
    int64_t frames = 0;
    int64_t bytes = 0;
};

uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Frames between two devices on loopback. Read directly, the receiver's
// on_event is called by hand; through the loop, a select loop wakes it each
// time, as programs run it.
void BM_NetDeviceUDP(benchmark::State& state, bool through_loop) {
    NetDeviceUDP a(2048, 1);
    NetDeviceUDP b(2048, 2);
    if (!a.create_socket(*InetAddress::from("127.0.0.1", 0)) || !b.create_socket(*InetAddress::from("127.0.0.1", 0))) {
        state.SkipWithError("no loopback socket");
        return;
    }
    a.set_destination_address(*InetAddress::from("127.0.0.1", bound_port(b.get_socket())));
    Counter counter;
    b.set_handler(&counter);
    orvanta::event_system::EventProcessorAlloc<2> loop;
    loop.add_entry(&b);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x5A);
    const Frame frame{6, 1, 2, ConstSlice<uint8_t>{payload.data(), payload.size()}};
    const int64_t burst = state.range(1);

    for (auto _ : state) {
        for (int64_t i = 0; i < burst; ++i) {
            a.send_raw(frame);
        }
        const int64_t want = counter.frames + burst;
        while (counter.frames < want) {
            if (through_loop) {
                loop.process(1000000);
            } else {
                b.on_event(orvanta::net_device::EVENT_READABLE);
            }
        }
    }
    if (counter.frames != static_cast<int64_t>(state.iterations()) * burst) {
        state.SkipWithError("frames were lost");
    }
    state.SetItemsProcessed(counter.frames);
    state.SetBytesProcessed(counter.bytes);
}

void BM_RawSendtoRecvfrom(benchmark::State& state) {
    const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const sockaddr_in any = loopback(0);
    bind(tx, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    bind(rx, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    const sockaddr_in to = loopback(bound_port(rx));
    std::vector<uint8_t> datagram(static_cast<size_t>(state.range(0)) + 3, 0x5A);
    datagram[0] = 6;
    datagram[1] = 1;
    datagram[2] = 2;
    std::vector<uint8_t> buf(2048 + 3);
    int64_t frames = 0;
    int64_t bytes = 0;
    const int64_t burst = state.range(1);

    for (auto _ : state) {
        for (int64_t i = 0; i < burst; ++i) {
            sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        for (int64_t i = 0; i < burst; ++i) {
            sockaddr_storage from;
            socklen_t from_len = sizeof(from);
            const ssize_t n = recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n > 3) {
                ++frames;
                bytes += n - 3;
            }
        }
    }
    close(tx);
    close(rx);
    if (frames != static_cast<int64_t>(state.iterations()) * burst) {
        state.SkipWithError("datagrams were lost");
    }
    state.SetItemsProcessed(frames);
    state.SetBytesProcessed(bytes);
}

}  // namespace

// Arguments: payload bytes, frames per burst.
void sizes(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{64, 2048}, {1, 16}})->ArgNames({"bytes", "burst"});
}
BENCHMARK_CAPTURE(BM_NetDeviceUDP, direct, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_NetDeviceUDP, through_loop, true)->Apply(sizes);
BENCHMARK(BM_RawSendtoRecvfrom)->Apply(sizes);
