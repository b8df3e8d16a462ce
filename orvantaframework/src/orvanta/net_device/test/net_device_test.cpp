#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device/test/frame_recorder.h"

namespace orvanta::net_device {
namespace {

using test::frame_of;
using test::Recorder;

struct AcceptCase {
    uint8_t own;
    uint8_t dst;
    bool delivered;
};

const AcceptCase kAcceptCases[] = {
    {5, 255, true},    // broadcast reaches every device
    {255, 7, true},    // own address 255 takes every destination
    {255, 255, true},
    {5, 5, true},
    {5, 7, false},     // for someone else: dropped silently
    {0, 255, true},
    {0, 1, false},
};

TEST(NetDeviceAccept, Table) {
    for (const auto& c : kAcceptCases) {
        SCOPED_TRACE(testing::Message() << "own " << int(c.own) << " dst " << int(c.dst));
        EXPECT_EQ(NetDevice::accepts(c.own, c.dst), c.delivered);

        LocalP2PLink<4> link(9, c.own);
        Recorder rx;
        link.end_b().set_handler(&rx);
        const std::vector<uint8_t> bytes = {1, 2, 3};
        ASSERT_EQ(link.end_a().send_raw(frame_of(3, 9, c.dst, bytes)), 0);
        link.end_b().on_event(EVENT_READABLE);
        EXPECT_EQ(rx.frames.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(link.free_slots(), 4u);
    }
}

TEST(NetDeviceLocal, WithoutHandlerFramesAreDroppedAndSlotsFreed) {
    LocalP2PLink<3> link(1, 2);
    const std::vector<uint8_t> bytes = {7};
    ASSERT_EQ(link.end_a().send_raw(frame_of(0, 1, 2, bytes)), 0);
    EXPECT_EQ(link.free_slots(), 2u);
    link.end_b().on_event(EVENT_READABLE);
    EXPECT_EQ(link.free_slots(), 3u);
}

TEST(NetDeviceLocal, CarriesFrameWithItsOwnAddressAsSource) {
    LocalP2PLink<50> link(0x10, 0x20);
    Recorder rx;
    link.end_b().set_handler(&rx);
    const std::vector<uint8_t> bytes = {0xDE, 0xAD, 0xBE, 0xEF};
    // The sender's src is ignored: the link writes the sending end's address.
    ASSERT_EQ(link.end_a().send_raw(frame_of(6, 0x77, 0x20, bytes)), 0);
    link.end_b().on_event(EVENT_READABLE);

    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.devices[0], &link.end_b());
    EXPECT_EQ(rx.frames[0].protocol, 6);
    EXPECT_EQ(rx.frames[0].src, 0x10);
    EXPECT_EQ(rx.frames[0].dst, 0x20);
    EXPECT_EQ(rx.frames[0].bytes, bytes);
}

TEST(NetDeviceLocal, BothDirectionsShareTheSlots) {
    LocalP2PLink<4> link(1, 2);
    Recorder rx_a, rx_b;
    link.end_a().set_handler(&rx_a);
    link.end_b().set_handler(&rx_b);
    const std::vector<uint8_t> empty;
    EXPECT_EQ(link.end_a().send_raw(frame_of(0, 0, 2, empty)), 0);
    EXPECT_EQ(link.end_a().send_raw(frame_of(1, 0, 2, empty)), 0);
    EXPECT_EQ(link.end_b().send_raw(frame_of(2, 0, 1, empty)), 0);
    EXPECT_EQ(link.end_b().send_raw(frame_of(3, 0, 1, empty)), 0);
    EXPECT_EQ(link.end_b().send_raw(frame_of(4, 0, 1, empty)), -1);
    link.end_a().on_event(EVENT_READABLE);
    link.end_b().on_event(EVENT_READABLE);
    ASSERT_EQ(rx_a.frames.size(), 2u);
    ASSERT_EQ(rx_b.frames.size(), 2u);
    EXPECT_EQ(rx_a.frames[0].protocol, 2);
    EXPECT_EQ(rx_a.frames[1].protocol, 3);
    EXPECT_EQ(rx_a.frames[0].src, 2);
    EXPECT_TRUE(rx_a.frames[0].bytes.empty());
    EXPECT_EQ(link.free_slots(), 4u);
}

struct SizeCase {
    size_t len;
    int result;
};

TEST(NetDeviceLocal, PayloadLimit) {
    const SizeCase cases[] = {{0, 0}, {1, 0}, {1024, 0}, {1025, -1}, {4096, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        LocalP2PLink<50> link(1, 2);
        Recorder rx;
        link.end_b().set_handler(&rx);
        std::vector<uint8_t> bytes(c.len);
        for (size_t i = 0; i < c.len; ++i) {
            bytes[i] = static_cast<uint8_t>(i * 7);
        }
        EXPECT_EQ(link.end_a().send_raw(frame_of(0, 1, 2, bytes)), c.result);
        link.end_b().on_event(EVENT_READABLE);
        EXPECT_EQ(link.free_slots(), 50u);
        if (c.result == 0) {
            ASSERT_EQ(rx.frames.size(), 1u);
            EXPECT_EQ(rx.frames[0].bytes, bytes);
        } else {
            EXPECT_TRUE(rx.frames.empty());
        }
    }
}

TEST(NetDeviceLocal, FullLinkRefusesThenDeliversAllInOrder) {
    LocalP2PLink<50> link(1, 2);
    Recorder rx;
    link.end_b().set_handler(&rx);
    for (int i = 0; i < 50; ++i) {
        const std::vector<uint8_t> bytes = {static_cast<uint8_t>(i)};
        ASSERT_EQ(link.end_a().send_raw(frame_of(0, 1, 2, bytes)), 0) << i;
    }
    const std::vector<uint8_t> extra = {0xFF};
    EXPECT_EQ(link.end_a().send_raw(frame_of(0, 1, 2, extra)), -1);
    EXPECT_EQ(link.free_slots(), 0u);

    link.end_b().on_event(EVENT_READABLE);
    ASSERT_EQ(rx.frames.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(rx.frames[i].bytes[0], i);
    }
    EXPECT_EQ(link.free_slots(), 50u);
}

TEST(NetDeviceLocal, OnEventWithoutReadableBitDoesNothing) {
    LocalP2PLink<2> link(1, 2);
    Recorder rx;
    link.end_b().set_handler(&rx);
    const std::vector<uint8_t> bytes = {1};
    ASSERT_EQ(link.end_a().send_raw(frame_of(0, 1, 2, bytes)), 0);
    link.end_b().on_event(EVENT_WRITABLE);
    EXPECT_TRUE(rx.frames.empty());
    link.end_b().on_event(EVENT_READABLE | EVENT_WRITABLE);
    EXPECT_EQ(rx.frames.size(), 1u);
}

// A handler serving both ends that answers each frame from end A by sending on
// end B: the answer lands in A's queue while A is still walking it.
class EchoIntoOwnQueue : public NetDeviceMessageHandlerI {
public:
    explicit EchoIntoOwnQueue(LocalP2PLink<4>& l) : link(l) {}
    void on_frame(NetDevice& device, const Frame& frame) override {
        seen.push_back(frame.data.len ? frame.data[0] : 0);
        if (&device == &link.end_a() && frame.data.len && frame.data[0] < 10) {
            const uint8_t next = static_cast<uint8_t>(frame.data[0] + 10);
            EXPECT_EQ(link.end_b().send_raw(Frame{0, 0, 1, ConstSlice<uint8_t>{&next, 1}}), 0);
        }
    }
    LocalP2PLink<4>& link;
    std::vector<uint8_t> seen;
};

TEST(NetDeviceLocal, FramesQueuedDuringTheWalkAreDelivered) {
    LocalP2PLink<4> link(1, 2);
    EchoIntoOwnQueue handler(link);
    link.end_a().set_handler(&handler);
    // Three of the four slots queued: each answer takes the one free slot and
    // the walk must still reach it, after the frames queued before it.
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(link.end_b().send_raw(Frame{0, 0, 1, ConstSlice<uint8_t>{&i, 1}}), 0);
    }
    link.end_a().on_event(EVENT_READABLE);
    EXPECT_EQ(handler.seen, (std::vector<uint8_t>{1, 2, 3, 11, 12, 13}));
    EXPECT_EQ(link.free_slots(), 4u);
}

TEST(NetDeviceLocal, RegistersOnlyItsReadDescriptor) {
    LocalP2PLink<2> link(1, 2);
    fd_set read_set, write_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    link.end_a().register_fd(&read_set, &write_set, &except_set);
    EXPECT_TRUE(link.end_a().is_fd_set(&read_set));
    EXPECT_FALSE(link.end_b().is_fd_set(&read_set));
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        EXPECT_FALSE(FD_ISSET(fd, &write_set));
        EXPECT_FALSE(FD_ISSET(fd, &except_set));
    }
    EXPECT_EQ(link.end_a().deadline, 0);
}

// select can wait only on descriptors below FD_SETSIZE; FD_SET on a larger
// one writes past the set. A link whose eventfds land there must refuse to
// register them rather than corrupt the caller's stack, and still carry frames.
TEST(NetDeviceLocal, DescriptorsAboveTheSelectLimitAreNeverPutInASet) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < FD_SETSIZE + 16) {
        GTEST_SKIP() << "the descriptor limit is too low to reach FD_SETSIZE";
    }
    limit.rlim_cur = FD_SETSIZE + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    // Occupy every free descriptor below the limit, so the link's come above it.
    std::vector<int> fillers;
    const int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    for (int fd = dup(null_fd); fd >= 0; fd = dup(null_fd)) {
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1) {
            break;
        }
    }
    {
        LocalP2PLink<4> link(1, 2);
        Recorder rx;
        link.end_b().set_handler(&rx);
        fd_set read_set, write_set, except_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&except_set);
        link.end_a().register_fd(&read_set, &write_set, &except_set);
        link.end_b().register_fd(&read_set, &write_set, &except_set);
        EXPECT_FALSE(link.end_a().is_fd_set(&read_set));
        EXPECT_FALSE(link.end_b().is_fd_set(&read_set));

        const std::vector<uint8_t> bytes = {1, 2};
        EXPECT_EQ(link.end_a().send_raw(frame_of(0, 1, 2, bytes)), 0);
        link.end_b().on_event(EVENT_READABLE);
        EXPECT_EQ(rx.frames.size(), 1u);
        EXPECT_EQ(link.free_slots(), 4u);
    }
    for (int fd : fillers) {
        close(fd);
    }
    close(null_fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A link made when no descriptor is left has no eventfds and says so, so that
// its user can refuse it instead of sending into a link that never wakes.
TEST(NetDeviceLocal, LinkWithoutEventfdsIsNotValid) {
    EXPECT_TRUE((LocalP2PLink<2>(1, 2).is_valid()));
    const auto made_without_descriptors = [] {
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit limit{};
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        limit.rlim_max = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
        LocalP2PLink<2> link(1, 2);
        _exit(link.is_valid() ? 1 : 0);
    };
    EXPECT_EXIT(made_without_descriptors(), testing::ExitedWithCode(0), "");
}

// Both ends in one event processor: a send wakes the peer's select, and each
// pass delivers what is queued.
TEST(NetDeviceLocal, ServedByOneEventProcessor) {
    LocalP2PLink<50> link(1, 2);
    Recorder rx_a, rx_b;
    link.end_a().set_handler(&rx_a);
    link.end_b().set_handler(&rx_b);
    event_system::EventProcessorAlloc<4> processor;
    ASSERT_TRUE(processor.add_entry(&link.end_a()));
    ASSERT_TRUE(processor.add_entry(&link.end_b()));

    processor.process(0);
    EXPECT_TRUE(rx_a.frames.empty());
    EXPECT_TRUE(rx_b.frames.empty());

    const std::vector<uint8_t> ping = {'p'};
    const std::vector<uint8_t> pong = {'q'};
    ASSERT_EQ(link.end_a().send_raw(frame_of(6, 1, 2, ping)), 0);
    ASSERT_EQ(link.end_a().send_raw(frame_of(6, 1, 2, ping)), 0);
    ASSERT_EQ(link.end_b().send_raw(frame_of(6, 2, 1, pong)), 0);
    processor.process(0);
    EXPECT_EQ(rx_b.frames.size(), 2u);
    EXPECT_EQ(rx_a.frames.size(), 1u);

    // The count was cleared: the next pass finds nothing and delivers nothing.
    processor.process(0);
    EXPECT_EQ(rx_b.frames.size(), 2u);
    EXPECT_EQ(rx_a.frames.size(), 1u);
    EXPECT_EQ(link.free_slots(), 50u);
}

}  // namespace
}  // namespace orvanta::net_device
