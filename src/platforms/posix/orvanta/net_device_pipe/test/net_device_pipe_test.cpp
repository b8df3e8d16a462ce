/*
 * Exercises NetDevicePipe against real kernel pipes, in one process. Tests of the wire format and
 * of broken input hold one end of a RawPipe by hand and compare bytes; tests of whole exchanges
 * use both ends from create_pipe_devices and compare what a Recorder collected with what was sent.
 * Reading happens when a test calls on_event or runs an event processor, so bytes wait in the
 * kernel pipe between a send and that call. Expected payloads come from pattern, which rebuilds
 * the same bytes from a length and a seed.
 */
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/net_device/test/frame_recorder.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"
#include "support/capture_stdout.h"

namespace orvanta::net_device {
namespace {

using Bytes = std::vector<uint8_t>;

using test::frame_of;
using test::Received;
using test::Recorder;

// The record as the wire has it, built here byte by byte: little-endian
// length of what follows it, protocol, source, destination, payload.
Bytes record_bytes(uint32_t length, uint8_t protocol, uint8_t src, uint8_t dst, const Bytes& payload) {
    // The length is written as given and not compared with the payload, which lets the bad-length
    // test announce a size that does not match the bytes behind it.
    Bytes out = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                 static_cast<uint8_t>(length >> 24), protocol, src, dst};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The 3 stands for protocol, source and destination, which the length counts along with the
// payload: 40 payload bytes give a length of 43 and a record of 47 bytes.
Bytes record_of(uint8_t protocol, uint8_t src, uint8_t dst, const Bytes& payload) {
    return record_bytes(static_cast<uint32_t>(payload.size() + 3), protocol, src, dst, payload);
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. Since 7 is odd, a run
// repeats only after 256 bytes, and payloads with different seeds differ at every position;
// shifted or mixed-up bytes therefore show in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return out;
}

// A plain kernel pipe the test writes into or reads from by hand, beside a
// device that owns the other end.
struct RawPipe {
    // -1 marks an end this object does not hold: given away, closed or not yet made. The closing
    // methods skip it.
    int read_fd = -1;
    int write_fd = -1;
    RawPipe() {
        int fds[2];
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. The non-blocking flag lets take() come back empty from an empty pipe
        // instead of hanging the test.
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        read_fd = fds[0];
        write_fd = fds[1];
    }
    // Closes just the ends still held; one given to a device is -1 here, so its descriptor is not
    // closed twice.
    ~RawPipe() {
        close_read();
        close_write();
    }
    // The device took this end over and closes it.
    int give_read() { return std::exchange(read_fd, -1); }
    int give_write() { return std::exchange(write_fd, -1); }
    void close_read() {
        if (read_fd >= 0) {
            // The member becomes -1 before the close, so a later call or the destructor cannot
            // close the same number again after the system has reused it.
            close(std::exchange(read_fd, -1));
        }
    }
    void close_write() {
        if (write_fd >= 0) {
            close(std::exchange(write_fd, -1));
        }
    }
    // The bytes must fit the pipe in one write, as a short write fails the assertion. ASSERT
    // leaves only this helper; the calling test runs on.
    void put(const Bytes& bytes) const {
        ASSERT_EQ(write(write_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Bytes take() const {
        // 128 KiB, more than the 64 KiB a Linux pipe holds by default, so one read empties it.
        Bytes out(1 << 17);
        const ssize_t n = read(read_fd, out.data(), out.size());
        // An empty pipe (-1) and end of file (0) both come out as an empty vector; callers cannot
        // tell them apart here.
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
};

// Finds the device's descriptor by scanning the sets, as the device does not reveal its number.
// True needs both a bit in the read set and is_fd_set recognising it; a closed device leaves the
// sets empty and gives false.
bool registers(NetDevicePipe& device) {
    fd_set read;
    fd_set write;
    fd_set except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    device.register_fd(&read, &write, &except);
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        if (FD_ISSET(fd, &write) || FD_ISSET(fd, &except)) {
            ADD_FAILURE() << "registered for writing or exceptions";
        }
        if (FD_ISSET(fd, &read)) {
            return device.is_fd_set(&read);
        }
    }
    return false;
}

// The count includes the descriptor the directory iteration itself holds open. It is there at
// every call, so differences between two counts are exact while a single count is one too high.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Counts occurrences, so a line holding the needle twice counts as two. The search resumes one
// character further on and would also find overlapping matches.
size_t count_lines_with(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// `want` spells out the whole record independently of record_bytes, so an error in that helper
// cannot hide one in the device.
struct WireCase {
    const char* what;
    uint8_t protocol;
    uint8_t src;
    uint8_t dst;
    Bytes payload;
    Bytes want;
};

TEST(PipeRecord, WireBytes) {
    const Bytes thirteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const Bytes long_payload(300, 0xEE);
    Bytes long_want = {0x2F, 0x01, 0, 0, 1, 2, 3};  // 303 = 0x012F
    long_want.insert(long_want.end(), long_payload.begin(), long_payload.end());
    const WireCase cases[] = {
        {"13 bytes to everyone", 6, 50, 255, thirteen,
         {16, 0, 0, 0, 6, 50, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {"no payload", 9, 0, 1, {}, {3, 0, 0, 0, 9, 0, 1}},
        {"source sent as given", 4, 200, 17, {0xAB}, {4, 0, 0, 0, 4, 200, 17, 0xAB}},
        {"length past one byte", 1, 2, 3, long_payload, long_want},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawPipe raw;
        // The device has no read side, and its own address 7 is none of the sources in the table:
        // a device that put its own address into the record would fail the comparison.
        NetDevicePipe device(-1, raw.give_write(), 1024, 7);
        ASSERT_EQ(device.send_raw(frame_of(c.protocol, c.src, c.dst, c.payload)), 0);
        EXPECT_EQ(raw.take(), c.want);
    }
}

TEST(PipeRecord, LargestPayloadIsTheBufferLessSeven) {
    for (const int size : {1024, 8192}) {
        SCOPED_TRACE(size);
        auto [a, b] = create_pipe_devices(size);
        ASSERT_TRUE(a && b);
        Recorder rx;
        b->set_handler(&rx);

        // A buffer of 1024 gives a payload of 1017 and a record of exactly 1024 bytes; 8192 gives
        // 8185.
        const Bytes largest = pattern(static_cast<size_t>(size) - 7, 3);
        ASSERT_EQ(a->send_raw(frame_of(6, 1, 0, largest)), 0);
        const Bytes over = pattern(static_cast<size_t>(size) - 6, 5);
        EXPECT_EQ(a->send_raw(frame_of(6, 1, 0, over)), -1);
        // The refused payload, one byte longer, must not have reached the pipe: the reader finds
        // one record and stays open.
        b->on_event(EVENT_READABLE);
        ASSERT_EQ(rx.frames.size(), 1u);
        EXPECT_EQ(rx.frames[0], (Received{6, 1, 0, largest}));
        EXPECT_TRUE(b->is_open());
    }
}

TEST(PipeReceive, TwoRecordsInOneReadArriveInOrder) {
    RawPipe raw;
    NetDevicePipe device(raw.give_read(), -1, 1024, 0);
    Recorder rx;
    device.set_handler(&rx);
    Bytes both = record_of(6, 50, 255, {1, 2, 3});
    const Bytes second = record_of(9, 51, 0, {});
    // Ten bytes and seven bytes go in with a single write, so one event has to deliver both. The
    // second record, without payload, is the shortest there can be.
    both.insert(both.end(), second.begin(), second.end());
    raw.put(both);

    device.on_event(EVENT_READABLE);
    ASSERT_EQ(rx.frames.size(), 2u);
    EXPECT_EQ(rx.frames[0], (Received{6, 50, 255, {1, 2, 3}}));
    EXPECT_EQ(rx.frames[1], (Received{9, 51, 0, {}}));
    ASSERT_FALSE(rx.devices.empty());
    EXPECT_EQ(rx.devices.back(), &device);
}

TEST(PipeReceive, RecordSplitAcrossReads) {
    const Bytes payload = pattern(40, 9);
    // The record is 47 bytes long, so the last split below leaves one byte, at 46. Destination 4
    // matches the device's own address.
    const Bytes whole = record_of(2, 3, 4, payload);
    // Inside the length field, right after it, inside the header, inside the
    // payload, one byte short.
    for (const size_t split : {size_t{2}, size_t{4}, size_t{6}, size_t{20}, whole.size() - 1}) {
        SCOPED_TRACE(split);
        RawPipe raw;
        NetDevicePipe device(raw.give_read(), -1, 1024, 4);
        Recorder rx;
        device.set_handler(&rx);

        raw.put(Bytes(whole.begin(), whole.begin() + static_cast<long>(split)));
        device.on_event(EVENT_READABLE);
        EXPECT_TRUE(rx.frames.empty());
        // A further record follows the missing part in the same write. It arrives intact only if
        // the parser resumes exactly at the end of the joined record.
        Bytes rest(whole.begin() + static_cast<long>(split), whole.end());
        const Bytes next = record_of(2, 3, 4, {0x55});
        rest.insert(rest.end(), next.begin(), next.end());
        raw.put(rest);
        device.on_event(EVENT_READABLE);
        ASSERT_EQ(rx.frames.size(), 2u);
        EXPECT_EQ(rx.frames[0], (Received{2, 3, 4, payload}));
        EXPECT_EQ(rx.frames[1], (Received{2, 3, 4, {0x55}}));
    }
}

TEST(PipeReceive, OnlyTheReadableBitReads) {
    RawPipe raw;
    NetDevicePipe device(raw.give_read(), -1, 1024, 0);
    Recorder rx;
    device.set_handler(&rx);
    raw.put(record_of(1, 2, 0, {7}));
    // The record has to stay in the pipe here; the next event, with the readable bit among others,
    // still finds it.
    device.on_event(EVENT_WRITABLE);
    EXPECT_TRUE(rx.frames.empty());
    device.on_event(EVENT_READABLE | EVENT_WRITABLE);
    EXPECT_EQ(rx.frames.size(), 1u);
}

// One row of the address rule: a device takes a record if its own address is 255, if the
// destination is 255, or if the two are equal. Own address 0 is an ordinary address, as the row 0
// and 7 shows.
struct AcceptCase {
    uint8_t own;
    uint8_t dst;
    bool delivered;
};

TEST(PipeReceive, AcceptanceRule) {
    const AcceptCase cases[] = {
        {0, 0, true}, {0, 255, true}, {0, 7, false}, {255, 7, true}, {255, 0, true}, {5, 5, true}, {5, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "own " << int(c.own) << " dst " << int(c.dst));
        RawPipe raw;
        NetDevicePipe device(raw.give_read(), -1, 1024, c.own);
        Recorder rx;
        device.set_handler(&rx);
        // A record for someone else is consumed: the one behind it still comes.
        Bytes bytes = record_of(6, 1, c.dst, {1});
        // Destination 255 reaches every device, so the marker arrives in each row and the count is
        // 2 or 1 depending on the first record alone.
        const Bytes marker = record_of(6, 1, 255, {2});
        bytes.insert(bytes.end(), marker.begin(), marker.end());
        raw.put(bytes);
        device.on_event(EVENT_READABLE);
        ASSERT_EQ(rx.frames.size(), c.delivered ? 2u : 1u);
        EXPECT_EQ(rx.frames.back().bytes, Bytes{2});
    }
}

TEST(PipeReceive, WithoutHandlerRecordsAreConsumed) {
    RawPipe raw;
    NetDevicePipe device(raw.give_read(), -1, 1024, 255);
    raw.put(record_of(6, 1, 255, {1}));
    // With no handler set, this event drops the record instead of keeping it, so the handler set
    // afterwards sees just the second one.
    device.on_event(EVENT_READABLE);
    Recorder rx;
    device.set_handler(&rx);
    raw.put(record_of(6, 1, 255, {2}));
    device.on_event(EVENT_READABLE);
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0].bytes, Bytes{2});
}

TEST(PipeReceive, BadLengthDropsTheBytesAndClosesTheDevice) {
    struct BadCase {
        const char* what;
        uint32_t length;
    };
    // With a buffer of 1024, good lengths run from 3 to 1020, as the length field takes four bytes
    // itself: 1021 + 4 = 1025 is one too many. The largest u32 plus 4 wraps to 3 in 32-bit
    // arithmetic, so it would slip past a check that added without widening.
    const BadCase cases[] = {
        {"zero", 0},
        {"below the header", 2},
        {"one over the buffer", 1024 - 3},
        {"largest u32", 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawPipe in;
        RawPipe out;
        NetDevicePipe device(in.give_read(), out.give_write(), 1024, 0);
        Recorder rx;
        device.set_handler(&rx);
        Bytes bytes = record_of(6, 1, 0, {1});
        // Twenty payload bytes follow whatever length is announced, and a well-formed record comes
        // after them. A device that skipped ahead and searched for the next record could deliver
        // that one, which the frame count would show.
        const Bytes bad = record_bytes(c.length, 6, 1, 0, pattern(20, 0));
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        const Bytes after = record_of(6, 1, 0, {3});
        bytes.insert(bytes.end(), after.begin(), after.end());
        in.put(bytes);

        testing::internal::CaptureStdout();
        device.on_event(EVENT_READABLE);
        // Pushes text still buffered by stdio into the capture before it is read back.
        fflush(stdout);
        const std::string log = testing::internal::GetCapturedStdout();

        // What came before the bad length is delivered, nothing after it.
        ASSERT_EQ(rx.frames.size(), 1u);
        EXPECT_EQ(rx.frames[0].bytes, Bytes{1});
        EXPECT_EQ(count_lines_with(log, "bad record length"), 1u) << log;
        EXPECT_FALSE(device.is_open());
        EXPECT_FALSE(registers(device));
        EXPECT_EQ(device.send_raw(frame_of(6, 0, 1, {1})), -1);
        // The device let go of both pipes: the writer of its input sees no reader.
        pollfd writer{in.write_fd, POLLOUT, 0};
        // Poll reports POLLERR on a write end once the last read descriptor is closed. The zero
        // timeout asks for the state at this moment without waiting.
        ASSERT_EQ(poll(&writer, 1, 0), 1);
        EXPECT_NE(writer.revents & POLLERR, 0);
    }
}

TEST(PipeReceive, EndOfFileClosesTheReadSide) {
    RawPipe raw;
    NetDevicePipe device(raw.give_read(), -1, 1024, 0);
    Recorder rx;
    device.set_handler(&rx);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(&device);
    // The partner goes away in the middle of a record.
    raw.put(Bytes{10, 0, 0, 0, 6});
    // The five bytes announce a record of 4 + 10 = 14. Closing the sole write end makes reads
    // return end of file after them, so the rest can no longer come.
    raw.close_write();

    // The loop stops waiting on the device within a few passes, each of which
    // returns at once since the pipe is readable.
    for (int pass = 0; pass < 3 && device.is_open(); ++pass) {
        loop.process(1000000);
    }
    EXPECT_TRUE(rx.frames.empty());
    EXPECT_FALSE(device.is_open());
    EXPECT_FALSE(registers(device));
    // An event that comes late, after the closing, must do nothing.
    device.on_event(EVENT_READABLE);
    EXPECT_TRUE(rx.frames.empty());
}

TEST(PipeReceive, DescriptorZeroIsADescriptor) {
    RawPipe raw;
    // Standard input is set aside so that the pipe can take number 0. The original read descriptor
    // is closed too, which leaves 0 as the pipe's single read end.
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(raw.read_fd, 0), 0);
    raw.close_read();
    {
        NetDevicePipe device(0, -1, 1024, 0);
        Recorder rx;
        device.set_handler(&rx);
        fd_set read;
        FD_ZERO(&read);
        // Null write and except sets are fine here because the device waits for reading only and
        // has no reason to touch them.
        device.register_fd(&read, nullptr, nullptr);
        EXPECT_TRUE(FD_ISSET(0, &read));
        EXPECT_TRUE(device.is_fd_set(&read));
        raw.put(record_of(6, 1, 0, {5}));
        device.on_event(EVENT_READABLE);
        EXPECT_EQ(rx.frames.size(), 1u);
    }
    // The device closed descriptor 0 when its scope ended; this puts standard input back before
    // later tests run.
    ASSERT_EQ(dup2(saved_stdin, 0), 0);
    close(saved_stdin);
}

TEST(PipeSend, RefusedOnAClosedDevice) {
    // With -1 for both descriptors, sending, registering and a read event must each be harmless.
    NetDevicePipe device(-1, -1, 1024, 0);
    EXPECT_EQ(device.send_raw(frame_of(1, 0, 0, {1})), -1);
    EXPECT_FALSE(registers(device));
    device.on_event(EVENT_READABLE);
}

// Catches a signal that was blocked during the send and left waiting: it would not end the process
// at once, but would strike as soon as it was unblocked.
bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(PipeSend, GoneReaderIsAFailedSendNotASignal) {
    // The default action of SIGPIPE ends the process: this test dies if a
    // send lets it through.
    struct sigaction old_action {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, &old_action);

    // Records of 17 and 6007 bytes, one on each side of the 4096 bytes that Linux writes to a pipe
    // in one piece.
    for (const size_t payload : {size_t{10}, size_t{6000}}) {
        SCOPED_TRACE(payload);
        auto [a, b] = create_pipe_devices(8192);
        ASSERT_TRUE(a && b);
        // Destroying the partner closes its read end of the pipe that `a` writes to, and its write
        // end of the other.
        b.reset();
        const Bytes bytes = pattern(payload, 1);
        EXPECT_EQ(a->send_raw(frame_of(6, 0, 255, bytes)), -1);
        EXPECT_EQ(a->send_raw(frame_of(6, 0, 255, bytes)), -1);
        EXPECT_FALSE(sigpipe_pending());
        // The partner's end of the other pipe is gone too.
        a->on_event(EVENT_READABLE);
        EXPECT_FALSE(a->is_open());
    }
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(PipeSend, FullPipeRefusesWholeRecords) {
    auto [a, b] = create_pipe_devices(1024);
    ASSERT_TRUE(a && b);
    Recorder rx;
    b->set_handler(&rx);
    std::vector<Received> sent;
    // The refusals are said: one line with the count, then at most one a
    // second.
    NetDevicePipe& sender = *a;
    const std::string said = orvanta::test::capture_stdout([&] {
        // The kernel rounds the pipe up to whole pages, so how many records fit depends on the
        // page size; with 4096-byte pages it is at most four. The limit of 100 merely ends the
        // loop should the pipe never fill.
        for (uint8_t i = 0; i < 100; ++i) {
            const Bytes payload = pattern(1017, i);
            if (sender.send_raw(frame_of(6, i, 0, payload)) != 0) {
                break;
            }
            sent.push_back({6, i, 0, payload});
        }
        EXPECT_EQ(sender.send_raw(frame_of(6, 0, 0, pattern(1017, 0))), -1);
    });
    ASSERT_FALSE(sent.empty());
    ASSERT_LT(sent.size(), 100u) << "the pipe never filled";
    // Two sends were refused, the one that ended the loop and the one after it. The line was
    // printed at the first, hence the count of 1, and the second fell within the same second.
    EXPECT_EQ(said, "NetDevicePipe: WARNING: pipe full, a record of 1024 bytes refused (1 in all)\n");
    b->on_event(EVENT_READABLE);
    EXPECT_EQ(rx.frames, sent);
    // A refusal for want of room is not lasting: once the reader has emptied the pipe, the device
    // sends again.
    EXPECT_EQ(a->send_raw(frame_of(6, 0, 0, {1})), 0);
}

// Records longer than the kernel's atomic write must never reach the reader
// in part, whatever the pipe holds when they are sent.
TEST(PipeSend, LongRecordsAreWholeOrNotAtAll) {
    auto [a, b] = create_pipe_devices(8192);
    ASSERT_TRUE(a && b);
    Recorder rx;
    b->set_handler(&rx);

    // Something waiting in the pipe: a long record is refused, not split.
    ASSERT_EQ(a->send_raw(frame_of(1, 0, 0, pattern(10, 0))), 0);
    // By bytes alone the record would fit: 17 of 8192 are in use and it needs 6007. It is still
    // refused, because the started page could let the kernel take just a part of it.
    EXPECT_EQ(a->send_raw(frame_of(1, 0, 0, pattern(6000, 0))), -1);
    b->on_event(EVENT_READABLE);
    ASSERT_EQ(rx.frames.size(), 1u);
    rx.frames.clear();

    // Chosen around the limits: 4089 makes a record of exactly 4096 bytes, 4090 one byte more, and
    // 8185 fills the whole buffer of 8192.
    const size_t sizes[] = {5000, 100, 8185, 3000, 4089, 4090, 7000, 1, 6000, 4000};
    std::vector<Received> sent;
    testing::internal::CaptureStdout();
    for (size_t round = 0; round < 200; ++round) {
        const Bytes payload = pattern(sizes[round % std::size(sizes)], static_cast<uint8_t>(round));
        // There are 200 rounds, so the tag fits a byte without repeating and identifies each frame
        // in the comparison.
        const uint8_t tag = static_cast<uint8_t>(round);
        if (a->send_raw(frame_of(2, tag, 0, payload)) == 0) {
            sent.push_back({2, tag, 0, payload});
        }
        // Reading after every third round, against ten sizes, brings each size to each fill state
        // within 30 rounds: into an empty pipe, and behind one or two earlier attempts.
        if (round % 3 == 2) {
            b->on_event(EVENT_READABLE);
        }
    }
    b->on_event(EVENT_READABLE);
    fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    // No line about a bad record length may appear. Refusals in the loop add none either, as the
    // refusal before the capture has used up the line allowed for that second.
    EXPECT_EQ(log, "");
    EXPECT_TRUE(b->is_open());
    // Rounds 0, 3 and so on up to 198 send into an empty pipe, which makes 67 that should succeed.
    // The bound keeps the test from passing with nearly everything refused.
    EXPECT_GT(sent.size(), 50u);
    EXPECT_EQ(rx.frames, sent);
}

// A reader that took part of a page leaves that page in use: the pipe then
// has more free bytes than it can take in one go.
TEST(PipeSend, LongRecordBehindAPartlyReadPage) {
    RawPipe raw;
    // Two pages of 4096 bytes, the smallest pipe that can hold the 5007-byte record sent below.
    ASSERT_EQ(fcntl(raw.write_fd, F_SETPIPE_SZ, 8192), 8192);
    NetDevicePipe device(-1, raw.give_write(), 8192, 0);

    const Bytes first = pattern(4089, 1);  // a record of exactly one page
    ASSERT_EQ(device.send_raw(frame_of(1, 2, 3, first)), 0);
    Bytes head(4000);
    // Leaves 96 bytes of the first record in its page, which stays occupied until they are read.
    ASSERT_EQ(read(raw.read_fd, head.data(), head.size()), 4000);

    const Bytes second = pattern(5000, 2);
    // 8192 - 96 = 8096 bytes look free, but just one page of 4096 can take new data, too little
    // for 5007. Going by the byte count would split the record.
    EXPECT_EQ(device.send_raw(frame_of(1, 2, 3, second)), -1);
    Bytes rest = raw.take();
    head.insert(head.end(), rest.begin(), rest.end());
    // The 4000 bytes read earlier and the remaining 96 make up the first record and nothing more,
    // so the refused one left no bytes behind.
    EXPECT_EQ(head, record_of(1, 2, 3, first));

    // Once the reader has emptied the pipe the same record goes in whole.
    ASSERT_EQ(device.send_raw(frame_of(1, 2, 3, second)), 0);
    EXPECT_EQ(raw.take(), record_of(1, 2, 3, second));
}

TEST(PipeDevices, PairIsCrosswiseAndClosesWithItsEnds) {
    const size_t before = open_descriptors();
    {
        auto [a, b] = create_pipe_devices(1024);
        ASSERT_TRUE(a && b);
        // Two pipes with two descriptors each; every end owns the read side of one and the write
        // side of the other.
        EXPECT_EQ(open_descriptors(), before + 4);
        EXPECT_EQ(a->get_address(), 0);
        EXPECT_EQ(b->get_address(), 0);
        EXPECT_EQ(a->get_handler(), nullptr);
        EXPECT_TRUE(registers(*a));
        EXPECT_TRUE(registers(*b));

        Recorder at_a;
        Recorder at_b;
        a->set_handler(&at_a);
        b->set_handler(&at_b);
        // The sources 10 and 20 tell the directions apart: each end must receive the other's frame
        // and not its own.
        ASSERT_EQ(a->send_raw(frame_of(6, 10, 0, {1})), 0);
        ASSERT_EQ(b->send_raw(frame_of(6, 20, 0, {2})), 0);
        a->on_event(EVENT_READABLE);
        b->on_event(EVENT_READABLE);
        ASSERT_EQ(at_a.frames.size(), 1u);
        ASSERT_EQ(at_b.frames.size(), 1u);
        EXPECT_EQ(at_a.frames[0], (Received{6, 20, 0, {2}}));
        EXPECT_EQ(at_b.frames[0], (Received{6, 10, 0, {1}}));
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PipeDevices, FailureLeavesNothingOpen) {
    const size_t before = open_descriptors();
    // A negative size makes creation fail. The unchanged descriptor count shows that nothing made
    // on the way was left behind.
    auto [a, b] = create_pipe_devices(-1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PipeDevices, MovedDeviceKeepsTheStreamInStep) {
    RawPipe in;
    RawPipe out;
    NetDevicePipe source(in.give_read(), out.give_write(), 1024, 5);
    Recorder old_rx;
    source.set_handler(&old_rx);
    const Bytes whole = record_of(6, 1, 5, pattern(30, 2));
    // Twelve of the record's 37 bytes: the header and five payload bytes. The event moves them out
    // of the kernel pipe into the source's buffer, where the move has to pick them up.
    in.put(Bytes(whole.begin(), whole.begin() + 12));
    source.on_event(EVENT_READABLE);

    NetDevicePipe moved(std::move(source));
    EXPECT_EQ(moved.get_address(), 5);
    EXPECT_EQ(moved.get_handler(), nullptr);
    // The source is used after the move on purpose, since its state is defined: closed on both
    // sides, neither registering nor sending.
    EXPECT_FALSE(source.is_open());
    EXPECT_FALSE(registers(source));
    EXPECT_EQ(source.send_raw(frame_of(6, 0, 0, {1})), -1);

    Recorder rx;
    moved.set_handler(&rx);
    // Without the twelve bytes carried over, the new device would take the first of these 25
    // payload bytes for a length field.
    in.put(Bytes(whole.begin() + 12, whole.end()));
    moved.on_event(EVENT_READABLE);
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0], (Received{6, 1, 5, pattern(30, 2)}));
    EXPECT_TRUE(old_rx.frames.empty());
    ASSERT_EQ(moved.send_raw(frame_of(6, 5, 1, {9})), 0);
    EXPECT_EQ(out.take(), record_of(6, 5, 1, {9}));
}

// Sends every frame straight back, until a frame of protocol kStop.
constexpr uint8_t kStop = 99;
// Runs on the far thread, inside the event that delivers the frame, and answers through the same
// device with source 2. The stop frame is not answered, so nothing is left unread at the near end.
class Echo : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice& device, const Frame& frame) override {
        if (frame.protocol == kStop) {
            stopped = true;
            return;
        }
        if (device.send_raw(Frame{frame.protocol, 2, MESSAGE_ADDR_BROADCAST, frame.data}) != 0) {
            ++failed_sends;
        }
    }
    std::atomic<bool> stopped{false};
    // A plain int is enough: the far thread alone writes it, and the test reads it after joining
    // that thread.
    int failed_sends = 0;
};

TEST(PipeDevices, EndsOnTwoThreadsWithTheirOwnEventProcessors) {
    auto [near_end, far_end] = create_pipe_devices(1024);
    ASSERT_TRUE(near_end && far_end);

    Echo echo;
    far_end->set_handler(&echo);
    NetDevicePipe* far = far_end.get();
    // The thread uses the device and the handler through a pointer and a reference, so both must
    // outlive it; the join below comes before either is destroyed.
    std::thread far_thread([far, &echo] {
        event_system::EventProcessorAlloc<2> loop;
        loop.add_entry(far);
        // The stop frame ends the loop; without it, the near end's departure
        // does (end of file closes the device).
        while (!echo.stopped && far->is_open()) {
            loop.process(100000);
        }
    });

    Recorder rx;
    near_end->set_handler(&rx);
    event_system::EventProcessorAlloc<2> loop;
    loop.add_entry(near_end.get());
    constexpr size_t kFrames = 2000;
    size_t sent = 0;
    // A lost frame shows as passes that bring nothing; fifty of them in a row
    // end the exchange instead of waiting for ever.
    for (int idle = 0; rx.frames.size() < kFrames && idle < 50;) {
        // One frame in flight: a 1024-byte pipe is a single kernel page, which
        // refuses a record once its end is used until the reader empties it.
        if (sent < kFrames && sent == rx.frames.size()) {
            // Payload lengths run from 1 to 1017, the largest this buffer allows, and start again
            // at 1 with frame 1017. The seed wraps at 256, so neighbouring frames differ in
            // content as well.
            const Bytes payload = pattern(1 + sent % 1017, static_cast<uint8_t>(sent));
            if (near_end->send_raw(frame_of(6, 1, 255, payload)) != 0) {
                ADD_FAILURE() << "send " << sent << " refused";
                break;
            }
            ++sent;
        }
        const size_t before = rx.frames.size();
        loop.process(100000);
        // Progress resets the counter, so slow passes spread over the run do not add up to a
        // failure.
        idle = rx.frames.size() == before ? idle + 1 : 0;
    }
    if (near_end->send_raw(frame_of(kStop, 1, 255, {})) != 0) {
        ADD_FAILURE() << "stop refused";
        // Destroying the near end gives the far device an end of file, which ends its loop.
        // Otherwise the join would wait for ever.
        near_end.reset();
    }
    far_thread.join();

    EXPECT_EQ(echo.failed_sends, 0);
    ASSERT_EQ(rx.frames.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        // Source 2 and destination 255 are what Echo sets, while length and content follow from
        // the index as in the sending loop. ASSERT stops at the first mismatch instead of
        // reporting up to 2000.
        ASSERT_EQ(rx.frames[i], (Received{6, 2, 255, pattern(1 + i % 1017, static_cast<uint8_t>(i))})) << i;
    }
}

}  // namespace
}  // namespace orvanta::net_device
