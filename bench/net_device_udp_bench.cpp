// Frames per second between two UDP devices on the loopback address, against
// two bare sockets doing the same system calls. On loopback a datagram is
// queued at the receiver within sendto, so each iteration sends a burst of
// frames and reads them on the other side: one frame at a time, as a quiet
// link, or sixteen, as a busy one whose receiver finds several datagrams
// waiting at each wake-up. The bare receiver reads with recvmmsg in batches
// of the device's size, as the device does; what the devices add over the
// system calls (header, sender address, acceptance, handler call, the select
// loop) should cost less than a tenth of the bare rate on a busy link. A
// quiet link wakes once per datagram, and select is then as costly as the
// read itself: that case is compared with a bare receiver that also waits in
// select before it reads.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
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

// Two bare sockets: the burst sent with sendto and read back with recvmmsg in
// batches of the device's size, as the device reads; `select_first` waits in
// select for the receiver to be readable before each batch read that follows
// a wait, as the device's loop does, so that one datagram per wake-up is
// compared with the same system calls.
void raw_sendto_recvmmsg(benchmark::State& state, bool select_first) {
    constexpr size_t kBatch = NetDeviceUDP::RECEIVE_BATCH;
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
    const size_t capacity = 2048 + 3;
    std::vector<uint8_t> storage(kBatch * capacity);
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_storage, kBatch> senders{};
    for (size_t i = 0; i < kBatch; ++i) {
        vectors[i] = {storage.data() + i * capacity, capacity};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int64_t frames = 0;
    int64_t bytes = 0;
    const int64_t burst = state.range(1);

    for (auto _ : state) {
        for (int64_t i = 0; i < burst; ++i) {
            sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        const int64_t want = frames + burst;
        while (frames < want) {
            if (select_first) {
                fd_set read_set;
                FD_ZERO(&read_set);
                FD_SET(rx, &read_set);
                timeval tv{1, 0};
                if (select(rx + 1, &read_set, nullptr, nullptr, &tv) <= 0) {
                    continue;
                }
            }
            // As the device: batches until one comes back short.
            int n = 0;
            do {
                for (size_t i = 0; i < kBatch; ++i) {
                    messages[i].msg_hdr.msg_name = &senders[i];
                    messages[i].msg_hdr.msg_namelen = sizeof(senders[i]);
                }
                n = recvmmsg(rx, messages.data(), kBatch, MSG_TRUNC, nullptr);
                for (int i = 0; i < n; ++i) {
                    if (messages[i].msg_len > 3) {
                        benchmark::DoNotOptimize(vectors[i].iov_base);
                        ++frames;
                        bytes += messages[i].msg_len - 3;
                    }
                }
            } while (n == static_cast<int>(kBatch));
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

void BM_RawSendtoRecvmmsg(benchmark::State& state) { raw_sendto_recvmmsg(state, false); }
void BM_RawSendtoSelectRecvmmsg(benchmark::State& state) { raw_sendto_recvmmsg(state, true); }

}  // namespace

// Arguments: payload bytes, frames per burst.
void sizes(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{64, 2048}, {1, 16}})->ArgNames({"bytes", "burst"});
}
BENCHMARK_CAPTURE(BM_NetDeviceUDP, direct, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_NetDeviceUDP, through_loop, true)->Apply(sizes);
BENCHMARK(BM_RawSendtoRecvmmsg)->Apply(sizes);
BENCHMARK(BM_RawSendtoSelectRecvmmsg)->Apply(sizes);
