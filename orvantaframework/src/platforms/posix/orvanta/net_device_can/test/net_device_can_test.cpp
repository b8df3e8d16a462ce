/*
 * Drives the CAN device through a local socket pair, so that most of its behaviour is checked
 * without CAN hardware or a CAN-capable kernel. A test hands one end of the pair to the device and
 * plays the bus on the other, writing and reading whole can_frame records. Readable events carry
 * frames in to a recorder, while send_raw and writable events carry them out. Further tests cover
 * a refused write, a device with no socket and failures to open one. The last two need a real
 * vcan0 interface and skip themselves when it is absent.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <net/if.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/net_device_can/net_device_can.h"
#include "orvanta/net_device_can/test/can_test_support.h"

namespace orvanta::net_device {
namespace {

using test::capture_stdout;
using test::frame_of;
using test::pattern;
using test::Recorder;

// The device with a descriptor of the test's choosing in place of the CAN
// socket.
class AdoptingCan : public NetDeviceCanAlloc<16, 2048, 512> {
public:
    // The interface name is only a label here, because the tests that use this class never call
    // open(). The descriptor belongs to the device from this point on.
    AdoptingCan(device_address address, int fd) : NetDeviceCanAlloc("test0", address) { adopt_socket(fd); }
};

// Two non-blocking ends that carry whole struct can_frame records, as a raw
// CAN socket does.
struct SocketPair {
    // -1 marks an end that this object no longer owns or never got, and the destructor skips it.
    int fds[2] = {-1, -1};
    SocketPair() {
        // SOCK_SEQPACKET keeps record borders, so one write is one read, and SOCK_NONBLOCK makes a
        // read of an empty socket fail instead of hanging the test. EXPECT is used because ASSERT
        // returns from the function, which a constructor does not allow.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
    }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Hands one end to a device, which closes it.
    int release(int i) {
        // The slot is cleared before the descriptor leaves. Otherwise the destructor would close
        // it a second time, perhaps after the system had given the same number to something else.
        const int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
};

// Takes the identifier with its flag bits already set and at most 8 bytes of data, the size of
// f.data. The frame starts zeroed, so bytes beyond the given data are 0.
can_frame raw_frame(canid_t id, std::vector<uint8_t> data) {
    can_frame f{};
    f.can_id = id;
    f.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

// A failed assertion leaves this helper only; the calling test is marked as failed but runs on.
void put(int fd, const can_frame& f) { ASSERT_EQ(write(fd, &f, sizeof(f)), static_cast<ssize_t>(sizeof(f))); }

// Reads until a read yields something other than a full frame, which on an empty socket is the
// EAGAIN error. The descriptor must therefore be non-blocking.
std::vector<can_frame> take_all(int fd) {
    std::vector<can_frame> out;
    can_frame f{};
    while (read(fd, &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f))) {
        out.push_back(f);
    }
    return out;
}

// Seven frames go in and two messages come out: one from the single frame at the start, one
// assembled from the last three. The remote, standard and unflagged frames between them must leave
// no trace.
TEST(NetDeviceCan, ExtendedDataFramesAreDeliveredOthersIgnored) {
    SocketPair pair;
    AdoptingCan device(0x10, pair.release(0));
    Recorder got;
    device.set_handler(&got);

    // Known identifiers: protocol 1 from 5 to 0x10, counter 0.
    put(pair.fds[1], raw_frame(0x0010200B | CAN_EFF_FLAG, {0xAB}));
    put(pair.fds[1], raw_frame(0x0010200B | CAN_EFF_FLAG | CAN_RTR_FLAG, {}));
    put(pair.fds[1], raw_frame(0x123, {1, 2, 3}));                 // standard frame
    put(pair.fds[1], raw_frame(0x0010200B, {4, 5}));               // 29-bit value without the flag
    put(pair.fds[1], raw_frame(0x1000200B | CAN_EFF_FLAG, {0x6A, 0xB1, 0x57, 0x44, 0x09, 0x00, 0x01}));
    // The frame with the final byte 9 is sent before the one with bytes 1 to 8, so the test also
    // shows that the device puts the parts in order by identifier, not by arrival.
    put(pair.fds[1], raw_frame(0x1020200B | CAN_EFF_FLAG, {9}));
    put(pair.fds[1], raw_frame(0x1010200B | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}));
    // One readable event reads until the socket is empty.
    device.on_event(EVENT_READABLE);

    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].protocol, 1);
    EXPECT_EQ(got.frames[0].src, 5);
    EXPECT_EQ(got.frames[0].dst, 0x10);
    EXPECT_EQ(got.frames[0].bytes, std::vector<uint8_t>{0xAB});
    EXPECT_EQ(got.frames[1].bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // The device has written nothing back to the bus in answer to what it received.
    EXPECT_TRUE(take_all(pair.fds[1]).empty());
}

TEST(NetDeviceCan, OversizedLengthFieldIsCappedAtEightBytes) {
    SocketPair pair;
    AdoptingCan device(0x10, pair.release(0));
    Recorder got;
    device.set_handler(&got);
    can_frame f = raw_frame(0x0010200B | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8});
    // Set after the frame is built, because only the length field is to be wrong. The record
    // written is still sizeof(can_frame) bytes, so 15 can only mislead code that trusts the field.
    f.len = 15;
    put(pair.fds[1], f);
    device.on_event(EVENT_READABLE);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].bytes.size(), 8u);
}

// One error frame and the exact text it must print. The class bits are given without CAN_ERR_FLAG,
// which the test adds, and data holds the leading detail bytes, the rest being 0.
struct ErrorCase {
    const char* name;
    canid_t classes;
    std::vector<uint8_t> data;
    const char* lines;
};

// The controller detail is read from data[1], the protocol type and location from data[2] and
// data[3], and the transceiver detail from data[4], each printed in decimal. The combined case
// fills data with 0, 1, 2, 3, 4, so each number printed equals the index it was read from. The
// general bus error line comes last whenever a class bit is set, and no class bit means no output.
const ErrorCase kErrorCases[] = {
    {"tx timeout", CAN_ERR_TX_TIMEOUT, {}, "ERROR: tx timeout\nERROR: CAN bus error\n"},
    {"bus off", CAN_ERR_BUSOFF, {}, "ERROR: BUSOFF\nERROR: CAN bus error\n"},
    {"controller", CAN_ERR_CRTL, {0, CAN_ERR_CRTL_RX_PASSIVE}, "ERROR: CAN controller error type=16\nERROR: CAN bus error\n"},
    {"protocol", CAN_ERR_PROT, {0, 0, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_LOC_ACK},
     "ERROR: CAN protocol error type=4, location=25\nERROR: CAN bus error\n"},
    {"transceiver", CAN_ERR_TRX, {0, 0, 0, 0, CAN_ERR_TRX_CANH_SHORT_TO_GND},
     "ERROR: CAN transceiver error type=7\nERROR: CAN bus error\n"},
    {"no ack", CAN_ERR_ACK, {}, "ERROR: CAN ACK error\nERROR: CAN bus error\n"},
    {"bus error only", CAN_ERR_BUSERROR, {}, "ERROR: CAN bus error\n"},
    {"all at once, fixed order",
     CAN_ERR_ACK | CAN_ERR_TRX | CAN_ERR_PROT | CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_TX_TIMEOUT | CAN_ERR_BUSERROR,
     {0, 1, 2, 3, 4},
     "ERROR: tx timeout\nERROR: BUSOFF\nERROR: CAN controller error type=1\n"
     "ERROR: CAN protocol error type=2, location=3\nERROR: CAN transceiver error type=4\n"
     "ERROR: CAN ACK error\nERROR: CAN bus error\n"},
    {"no class bit", 0, {}, ""},
};

// Each case gets a new socket pair and device, so neither queued frames nor counters carry over
// from the case before.
TEST(NetDeviceCan, ErrorFramesAreLoggedInOrder) {
    for (const auto& c : kErrorCases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        AdoptingCan device(0x10, pair.release(0));
        Recorder got;
        device.set_handler(&got);
        put(pair.fds[1], raw_frame(CAN_ERR_FLAG | c.classes, c.data));
        const std::string out = capture_stdout([&] { device.on_event(EVENT_READABLE); });
        EXPECT_EQ(out, c.lines);
        EXPECT_TRUE(got.frames.empty());
        const CanErrorStats stats = device.get_stats();
        // All three counters must stay at 0, even in the bus-off and missing-acknowledgment cases:
        // error frames are logged here, not counted.
        EXPECT_EQ(stats.bus_off_error + stats.acknowledgment_error + stats.crc_error, 0u);
    }
}

// Nine payload bytes leave as three frames of 7, 8 and 1 bytes. The first carries none of the
// payload, so the split of the payload is 8 + 1. No writable event is needed, since send_raw
// writes at once while the socket has room.
TEST(NetDeviceCan, WrittenFramesCarryTheExtendedFlag) {
    SocketPair pair;
    AdoptingCan device(5, pair.release(0));
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(device.send_raw(frame_of(1, 5, 0x10, payload)), 0);
    const auto frames = take_all(pair.fds[1]);
    ASSERT_EQ(frames.size(), 3u);
    // Successive frames of one message differ by 0x00100000 in the identifier.
    const canid_t ids[] = {0x1000200B, 0x1010200B, 0x1020200B};
    const uint8_t lens[] = {7, 8, 1};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].can_id, ids[i] | CAN_EFF_FLAG);
        EXPECT_EQ(frames[i].len, lens[i]);
    }
    EXPECT_EQ(frames[2].data[0], 9);
}

// The extended flag is removed on the way in and put back on the way out, so the device's own
// frame holds the bare 29-bit identifier.
TEST(NetDeviceCan, ConversionsCopyTheFields) {
    const can_frame raw = raw_frame(0x1ABCDEF0 | CAN_EFF_FLAG, {9, 8, 7});
    const CanFrame f = NetDeviceCan::to_netdev_frame(raw);
    EXPECT_EQ(f.id, 0x1ABCDEF0u);
    EXPECT_EQ(f.len, 3);
    EXPECT_EQ(f.data[2], 7);
    const can_frame back = NetDeviceCan::to_socketcan_frame(f);
    EXPECT_EQ(back.can_id, raw.can_id);
    EXPECT_EQ(back.len, 3);
    // Compares all 8 bytes though only 3 are in use, so the unused ones must come back as 0 too.
    EXPECT_EQ(memcmp(back.data, raw.data, 8), 0);
}

bool in_set(int fd, const fd_set& set) { return FD_ISSET(fd, &set); }

TEST(NetDeviceCan, FullSocketKeepsTheRestQueuedUntilWritable) {
    SocketPair pair;
    // Both numbers are noted now because release() overwrites the slots with -1.
    const int a_fd = pair.fds[0];
    const int b_fd = pair.fds[1];
    // The smallest send buffer the kernel allows holds a few frames only.
    const int tiny = 1;
    ASSERT_EQ(setsockopt(a_fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny)), 0);
    AdoptingCan a(5, pair.release(0));
    AdoptingCan b(0x10, pair.release(1));
    Recorder got;
    b.set_handler(&got);

    const auto payload = pattern(1000);  // 127 CAN frames: far more than the pair holds
    // send_raw reports success although only some of the frames fit; the rest wait in the device's
    // queue.
    std::string out = capture_stdout([&] { ASSERT_EQ(a.send_raw(frame_of(6, 5, 0x10, payload)), 0); });
    EXPECT_EQ(out, "");  // a full socket is a silent wait, not an error

    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    a.register_fd(&rd, &wr, &ex);
    EXPECT_TRUE(in_set(a_fd, rd));
    // Asking for writability is how the device shows that frames are still queued. Without it a
    // select loop would never call it back to send them.
    EXPECT_TRUE(in_set(a_fd, wr));
    EXPECT_TRUE(a.is_fd_set(&wr));

    // The peer reads what got through, the writer refills, until all of it
    // has crossed: it arrives whole and once.
    int rounds = 0;
    out = capture_stdout([&] {
        // The reader goes first, since it must make room before the writer can refill the socket.
        // The limit of 200 rounds turns a stalled transfer into a failure instead of an endless
        // loop.
        for (; rounds < 200 && got.frames.empty(); ++rounds) {
            b.on_event(EVENT_READABLE);
            a.on_event(EVENT_WRITABLE);
        }
    });
    EXPECT_EQ(out, "");
    // More than one round proves that the message did not fit at once and that the queue was
    // really used.
    EXPECT_GT(rounds, 1);
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].bytes, payload);

    FD_ZERO(&rd);
    FD_ZERO(&wr);
    b.on_event(EVENT_READABLE);
    a.register_fd(&rd, &wr, &ex);
    EXPECT_TRUE(in_set(a_fd, rd));
    EXPECT_FALSE(in_set(a_fd, wr));  // nothing left to write
    // Only a was registered, so the descriptor of b must not turn up in its set.
    EXPECT_FALSE(in_set(b_fd, rd));
}

// send_raw still returns 0 when the write fails, because the frame was queued. That the descriptor
// remains in the write set shows that the frame was not dropped.
TEST(NetDeviceCan, OtherWriteFailuresAreLoggedAndTheFrameStays) {
    // A read-only descriptor refuses every write with EBADF.
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    AdoptingCan device(5, fd);
    const std::vector<uint8_t> one = {1};
    std::string out = capture_stdout([&] { EXPECT_EQ(device.send_raw(frame_of(0, 5, 9, one)), 0); });
    EXPECT_EQ(out, std::string("ERROR: while writing to CAN socket: ") + strerror(EBADF) + "\n");
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    device.register_fd(&rd, &wr, &ex);
    EXPECT_TRUE(FD_ISSET(fd, &wr));
}

TEST(NetDeviceCan, WithoutSocket) {
    NetDeviceCanAlloc<16, 2048, 512> device("nosuch0", 5);
    EXPECT_EQ(device.get_socket(), -1);
    // Cleared first, so that the EBADF seen below can only come from apply_filters.
    errno = 0;
    CanAcceptanceFilter filters[1] = {make_acceptance_filter(5, 255)};
    EXPECT_EQ(device.apply_filters(Slice<CanAcceptanceFilter>{filters, 1, 1}), -1);
    EXPECT_EQ(errno, EBADF);

    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    // With the descriptor at -1 the device must leave the sets alone, as FD_SET on a negative
    // number is undefined.
    device.register_fd(&rd, &wr, &ex);
    EXPECT_FALSE(device.is_fd_set(&rd));
}

TEST(NetDeviceCan, OpenOnAMissingInterfaceFails) {
    NetDeviceCanAlloc<16, 2048, 512> device("nosuch0", 5);
    int err = 0;
    const std::string out = capture_stdout([&] {
        EXPECT_EQ(device.open(), -1);
        // Saved inside the lambda, before the work of restoring stdout can overwrite errno.
        err = errno;
    });
    // The system's reason, not its number: "No such device", or without
    // SocketCAN "Address family not supported by protocol".
    EXPECT_NE(err, 0);
    EXPECT_EQ(out, std::string("ERROR: creating CAN socket: ") + strerror(err) + "\n");
    EXPECT_EQ(device.get_socket(), -1);
}

// The name has 16 characters, while IFNAMSIZ is 16 with the terminating zero, leaving room for 15.
// The reason is expected to be ENODEV on each machine, so the refusal may not depend on whether
// the kernel knows CAN sockets.
TEST(NetDeviceCan, InterfaceNamesLongerThanFifteenAreRefused) {
    errno = 0;
    EXPECT_EQ(NetDeviceCan::create_can_socket("sixteen_chars_ab"), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(NetDeviceCan::create_can_socket(""), -1);
    NetDeviceCanAlloc<16, 2048, 512> device("sixteen_chars_ab", 5);
    const std::string out = capture_stdout([&] { EXPECT_EQ(device.open(), -1); });
    EXPECT_EQ(out, "ERROR: creating CAN socket: No such device\n");
}

// ---- on a kernel with SocketCAN and a vcan0 interface only ----

// Why the kernel tests cannot run here, or "" when they can.
std::string socketcan_missing() {
    const int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return std::string("no SocketCAN on this machine: socket(PF_CAN, SOCK_RAW, CAN_RAW) failed: ") + strerror(errno);
    }
    close(fd);
    // Tests only that the interface exists; one that is down also has an index.
    if (if_nametoindex("vcan0") == 0) {
        return "no vcan0 interface (modprobe vcan; ip link add vcan0 type vcan; ip link set up vcan0)";
    }
    return "";
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. The do-while makes it a single statement.
#define SKIP_WITHOUT_VCAN()                                 \
    do {                                                    \
        const std::string why = socketcan_missing();        \
        if (!why.empty()) {                                 \
            GTEST_SKIP() << why;                            \
        }                                                   \
    } while (0)

TEST(NetDeviceCanKernel, TwoDevicesOnVcan0) {
    SKIP_WITHOUT_VCAN();
    NetDeviceCanAlloc<16, 2048, 512> a("vcan0", 5);
    NetDeviceCanAlloc<16, 2048, 512> b("vcan0", 0x10);
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    Recorder got;
    b.set_handler(&got);
    const auto payload = pattern(300);
    ASSERT_EQ(a.send_raw(frame_of(2, 5, 0x10, payload)), 0);
    // Each round lets the sender push out queued frames and then waits up to 10 ms for the
    // receiver, about 10 seconds in all before giving up.
    for (int i = 0; i < 1000 && got.frames.empty(); ++i) {
        a.on_event(EVENT_WRITABLE);
        fd_set rd;
        // The set and the timeout are built anew in each round, because select overwrites both on
        // Linux.
        FD_ZERO(&rd);
        FD_SET(b.get_socket(), &rd);
        timeval tv{0, 10000};
        if (select(b.get_socket() + 1, &rd, nullptr, nullptr, &tv) > 0) {
            b.on_event(EVENT_READABLE);
        }
    }
    ASSERT_EQ(got.frames.size(), 1u);
    EXPECT_EQ(got.frames[0].bytes, payload);
}

// Three frames from source 9 go to 5, 6 and 255. The filters (5, 255) and (255, 255) pass the
// first and the last, so the second argument 255 does not restrict the source, and the frame to 6
// is held back.
TEST(NetDeviceCanKernel, FiltersSelectBySourceAndDestination) {
    SKIP_WITHOUT_VCAN();
    NetDeviceCanAlloc<16, 2048, 512> tx("vcan0", 5);
    NetDeviceCanAlloc<16, 2048, 512> rx("vcan0", 255);
    ASSERT_EQ(tx.open(), 0);
    ASSERT_EQ(rx.open(), 0);
    CanAcceptanceFilter filters[2] = {make_acceptance_filter(5, 255), make_acceptance_filter(255, 255)};
    ASSERT_EQ(rx.apply_filters(Slice<CanAcceptanceFilter>{filters, 2, 2}), 0);
    Recorder got;
    rx.set_handler(&got);
    const std::vector<uint8_t> one = {1};
    for (uint8_t dst : {uint8_t{5}, uint8_t{6}, uint8_t{255}}) {
        ASSERT_EQ(tx.send_raw(frame_of(0, 9, dst, one)), 0);
    }
    // Stops as soon as two frames are in, or after about one second of waiting.
    for (int i = 0; i < 100 && got.frames.size() < 2; ++i) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(rx.get_socket(), &rd);
        timeval tv{0, 10000};
        if (select(rx.get_socket() + 1, &rd, nullptr, nullptr, &tv) > 0) {
            rx.on_event(EVENT_READABLE);
        }
    }
    ASSERT_EQ(got.frames.size(), 2u);
    EXPECT_EQ(got.frames[0].dst, 5);
    EXPECT_EQ(got.frames[1].dst, 255);

    // An empty list receives nothing.
    ASSERT_EQ(rx.apply_filters(Slice<CanAcceptanceFilter>{}), 0);
    ASSERT_EQ(tx.send_raw(frame_of(0, 9, 5, one)), 0);
    rx.on_event(EVENT_READABLE);
    EXPECT_EQ(got.frames.size(), 2u);
}

}  // namespace
}  // namespace orvanta::net_device
