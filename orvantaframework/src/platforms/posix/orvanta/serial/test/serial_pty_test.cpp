// The serial port and the serial device on pseudo-terminals: the test holds
// the master end and plays the far side of the line; the code under test opens
// the slave end as it would open a USB adapter.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/serial/serial_port.h"
#include "support/capture_stdout.h"
#include "support/pty_pair.h"
#include "orvanta/serial/test/serial_wire.h"

namespace orvanta::net_device {
namespace {

using drivers::SerialPort;
using serial_wire::concat;
using serial_wire::every_byte_value;
using serial_wire::frame_of;
using serial_wire::WireFrame;
using test::capture_stdout;
using Bytes = std::vector<uint8_t>;

// Bytes cross a pseudo-terminal through the kernel's buffer work queue, so
// the far side waits for readiness instead of reading at once.
constexpr int kWaitMs = 5000;

class Recorder : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice& device, const Frame& frame) override {
        devices.push_back(&device);
        frames.push_back(WireFrame{frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
    }
    std::vector<NetDevice*> devices;
    std::vector<WireFrame> frames;
};

// The master end of a pseudo-terminal, read into `received` when the loop
// finds it readable.
class PtyMaster : public test::PtyPair, public event_system::EventLoopEntry {
public:
    bool is_fd_set(fd_set* set) override { return fd >= 0 && FD_ISSET(fd, set); }
    void register_fd(fd_set* read, fd_set*, fd_set*) override {
        if (fd >= 0) {
            FD_SET(fd, read);
        }
    }
    void on_event(uint8_t flags) override {
        if ((flags & EVENT_READABLE) != 0) {
            drain();
        }
    }
};

class SerialPty : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(master.fd, 0) << strerror(errno);
        ASSERT_FALSE(master.slave_path.empty());
    }

    void open_port() {
        ASSERT_EQ(port.open(master.slave_path.c_str()), 0);
        ASSERT_TRUE(port.is_open());
    }

    termios line_settings() {
        termios tio{};
        EXPECT_EQ(tcgetattr(port.get_fd(), &tio), 0) << strerror(errno);
        return tio;
    }

    // Runs loop passes until `done` holds; false when a pass of several
    // seconds brings nothing.
    template <typename Done>
    bool run_until(event_system::EventProcessor& loop, Done done) {
        for (int pass = 0; pass < 100000 && !done(); ++pass) {
            loop.process(static_cast<long>(kWaitMs) * 1000);
        }
        return done();
    }

    // Declared first so that it is destroyed last: a slave whose master is
    // gone reads 0 and fails every write with EIO.
    PtyMaster master;
    SerialPort port;
};

struct LineCase {
    uint32_t baud;
    SerialPort::StopBits stop_bits;
    speed_t speed;
};

const LineCase kLineCases[] = {
    {115200, SerialPort::StopBits::One, B115200},
    {921600, SerialPort::StopBits::Two, B921600},
    {1200, SerialPort::StopBits::Two, B1200},
    {57600, SerialPort::StopBits::One, B57600},
};

// A pseudo-terminal has no UART, so the speed cannot be measured on the line:
// it is checked as the setting the line keeps, like the other bits.
TEST_F(SerialPty, ConfigureSetsARawEightBitLine) {
    open_port();
    termios tio = line_settings();
    EXPECT_EQ(port.get_baudrate(), 9600u);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);

    for (const auto& c : kLineCases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(port.configure(c.baud, SerialPort::Parity::None, c.stop_bits), 0);
        tio = line_settings();
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stop_bits == SerialPort::StopBits::Two);
        EXPECT_EQ(tio.c_cflag & PARENB, 0u);
        EXPECT_EQ(tio.c_iflag, 0u);
        EXPECT_EQ(tio.c_oflag, 0u);
        EXPECT_EQ(tio.c_lflag, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(port.get_baudrate(), c.baud);
    }
}

TEST_F(SerialPty, UnsupportedBaudRateIsRefusedAndChangesNothing) {
    open_port();
    ASSERT_EQ(port.configure(115200, SerialPort::Parity::None, SerialPort::StopBits::Two), 0);
    const termios before = line_settings();

    int result = 0;
    const std::string out = capture_stdout([&] { result = port.configure(500000); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "SerialPort: ERROR: invalid baudrate: 500000\n");

    const termios after = line_settings();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    EXPECT_EQ(port.get_baudrate(), 115200u);
}

TEST_F(SerialPty, EmptyLineReadsZero) {
    open_port();
    uint8_t buf[16];
    // A raw slave with VMIN = VTIME = 0 answers 0, not EAGAIN.
    EXPECT_EQ(::read(port.get_fd(), buf, sizeof(buf)), 0);
    EXPECT_EQ(port.read(buf, sizeof(buf)), 0);
}

TEST_F(SerialPty, EveryByteValueCrossesUnchangedBothWays) {
    open_port();
    const Bytes all = every_byte_value();

    ASSERT_TRUE(master.write_all(all));
    Bytes got;
    while (got.size() < all.size()) {
        pollfd p{port.get_fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, kWaitMs), 0) << "line went quiet after " << got.size() << " bytes";
        uint8_t buf[512];
        const long n = port.read(buf, sizeof(buf));
        ASSERT_GE(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, all);

    EXPECT_EQ(port.write(all.data(), all.size()), 256);
    ASSERT_TRUE(master.read_bytes(all.size()));
    EXPECT_EQ(master.received, all);
}

struct OpenFailureCase {
    const char* path;
    const char* lines;
};

const OpenFailureCase kOpenFailures[] = {
    {"/nonexistent/ttyUSB9", "SerialPort: ERROR: opening port \"/nonexistent/ttyUSB9\": No such file or directory\n"},
    {"/dev/null", "SerialPort: ERROR: opening port \"/dev/null\": tcgetattr: Inappropriate ioctl for device\n"},
};

TEST(SerialPort, OpenFailuresLeaveThePortClosed) {
    for (const auto& c : kOpenFailures) {
        SCOPED_TRACE(c.path);
        SerialPort port;
        int result = 0;
        const std::string out = capture_stdout([&] { result = port.open(c.path); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, c.lines);
        EXPECT_FALSE(port.is_open());
        EXPECT_LT(port.get_fd(), 0);
        uint8_t byte = 0;
        EXPECT_EQ(port.read(&byte, 1), -1);
        EXPECT_EQ(port.write(&byte, 1), -1);
    }
}

TEST_F(SerialPty, MoveTakesTheLineOver) {
    open_port();
    const int fd = port.get_fd();
    SerialPort moved(std::move(port));
    EXPECT_EQ(moved.get_fd(), fd);
    EXPECT_FALSE(port.is_open());
    port = std::move(moved);
    EXPECT_EQ(port.get_fd(), fd);
    EXPECT_FALSE(moved.is_open());
}

const WireFrame kLineFrames[] = {
    {1, 5, 2, {0x42, 0x55}},
    {6, 5, 255, every_byte_value()},
    {9, 5, 3, Bytes(2040, 0x42)},
    {10, 7, 4, {}},
};

TEST_F(SerialPty, SentFramesArriveByteExactOnTheLine) {
    open_port();
    ASSERT_EQ(port.configure(115200), 0);
    NetDeviceSerialAlloc<2048, 2048> device(port, 5);
    for (const auto& f : kLineFrames) {
        SCOPED_TRACE(f.payload.size());
        const Bytes want = serial_wire::encode(f);
        master.received.clear();
        EXPECT_EQ(device.send_raw(frame_of(f)), 0);
        EXPECT_EQ(device.pending_output(), 0u);
        ASSERT_TRUE(master.read_bytes(want.size()));
        EXPECT_EQ(master.received, want);
    }
}

TEST_F(SerialPty, FramedBytesFromTheLineArriveAsFrames) {
    open_port();
    NetDeviceSerialAlloc<2048, 2048> device(port, 5);
    Recorder rx;
    device.set_handler(&rx);
    event_system::EventProcessorAlloc<2> loop;
    loop.add_entry(&device);

    const WireFrame to_me{1, 2, 5, {0x42, 0x55}};
    const WireFrame to_all{6, 3, 255, every_byte_value()};
    const WireFrame largest{9, 4, 5, Bytes(2040, 0x42)};
    const WireFrame for_someone_else{6, 1, 7, {0x01}};
    const Bytes stream = concat({serial_wire::encode(to_me), serial_wire::encode(for_someone_else),
                                 serial_wire::encode(to_all), serial_wire::encode(largest)});
    // Written in uneven pieces while the loop runs: the slave takes only so
    // much before it is read, and messages straddle reads.
    size_t written = 0;
    for (int pass = 0; pass < 10000 && rx.frames.size() < 3; ++pass) {
        if (written < stream.size()) {
            const ssize_t n = ::write(master.fd, stream.data() + written, std::min<size_t>(777, stream.size() - written));
            ASSERT_TRUE(n > 0 || errno == EAGAIN) << strerror(errno);
            written += n > 0 ? static_cast<size_t>(n) : 0;
        }
        loop.process(written < stream.size() ? 10000 : static_cast<long>(kWaitMs) * 1000);
    }
    ASSERT_EQ(written, stream.size());
    EXPECT_EQ(rx.frames, (std::vector<WireFrame>{to_me, to_all, largest}));
    for (NetDevice* d : rx.devices) {
        EXPECT_EQ(d, &device);
    }
    const auto& stats = device.get_error_stats();
    EXPECT_EQ(stats.crc_not_match + stats.msg_too_small + stats.special_symbols + stats.decoder_buffer_overflow, 0u);
}

// When the line stops taking bytes, frames wait in the output queue; once it
// drains, every byte goes out in order and nothing is lost or repeated.
TEST_F(SerialPty, FullLineQueuesFramesAndFlushesThemIntact) {
    open_port();
    NetDeviceSerialAlloc<2048, 2048> device(port, 5);
    std::vector<Bytes> sent;
    WireFrame f{6, 5, 1, Bytes(1500)};
    for (uint32_t i = 0; device.pending_output() == 0; ++i) {
        ASSERT_LT(i, 100000u) << "the line never filled";
        for (size_t k = 0; k < f.payload.size(); ++k) {
            f.payload[k] = static_cast<uint8_t>(i * 7 + k);
        }
        ASSERT_EQ(device.send_raw(frame_of(f)), 0);
        sent.push_back(serial_wire::encode(f));
    }
    // The queue holds the rest until it has no room for a whole frame.
    int result = 0;
    for (uint32_t i = 0; result == 0; ++i) {
        ASSERT_LT(i, 10u);
        f.payload.assign(1500, static_cast<uint8_t>(0xA0 + i));
        result = device.send_raw(frame_of(f));
        if (result == 0) {
            sent.push_back(serial_wire::encode(f));
        }
    }
    EXPECT_EQ(device.get_error_stats().encode_buffer_overflow, 1u);

    event_system::EventProcessorAlloc<2> loop;
    loop.add_entry(&device);
    loop.add_entry(&master);
    const Bytes want = concat(sent);
    ASSERT_TRUE(run_until(loop, [&] { return master.received.size() >= want.size(); }));
    EXPECT_EQ(device.pending_output(), 0u);
    ASSERT_EQ(master.received.size(), want.size());
    const auto decoded = serial_wire::decode_stream(master.received);
    ASSERT_TRUE(decoded.has_value()) << "the line carried a damaged stream";
    EXPECT_EQ(decoded->size(), sent.size());
    EXPECT_TRUE(master.received == want);
}

TEST_F(SerialPty, HungUpLineIsClosedOnceInsteadOfSpinning) {
    open_port();
    NetDeviceSerialAlloc<2048, 2048> device(port, 5);
    event_system::EventProcessorAlloc<1> loop;
    loop.add_entry(&device);

    master.close_master();
    const std::string out = capture_stdout([&] {
        for (int pass = 0; pass < 10 && port.is_open(); ++pass) {
            loop.process(static_cast<long>(kWaitMs) * 1000);
        }
        // Further passes find nothing to wait on and say nothing.
        for (int pass = 0; pass < 5; ++pass) {
            loop.process(0);
        }
    });
    EXPECT_EQ(out, "NetDeviceSerial: ERROR: port hung up, closing it\n");
    EXPECT_FALSE(port.is_open());

    fd_set read_set;
    fd_set write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    device.register_fd(&read_set, &write_set, nullptr);
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        EXPECT_FALSE(FD_ISSET(fd, &read_set) || FD_ISSET(fd, &write_set));
    }
}

// A device whose port never opened waits on nothing and queues what it is
// given until the queue is full.
TEST(NetDeviceSerial, WithoutAnOpenPortStaysInert) {
    SerialPort port;
    NetDeviceSerialAlloc<64, 512> device(port, 1);
    fd_set read_set;
    fd_set write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    device.register_fd(&read_set, &write_set, nullptr);
    EXPECT_FALSE(device.is_fd_set(&read_set));

    const Bytes payload(400, 0x01);
    const Frame frame{1, 1, 2, ConstSlice<uint8_t>{payload.data(), payload.size()}};
    EXPECT_EQ(device.send_raw(frame), 0);
    EXPECT_EQ(device.send_raw(frame), 0);
    EXPECT_EQ(device.send_raw(frame), -1);
    EXPECT_EQ(device.pending_output(), 2 * serial_wire::encode({1, 1, 2, payload}).size());
    EXPECT_EQ(device.get_error_stats().encode_buffer_overflow, 1u);
}

}  // namespace
}  // namespace orvanta::net_device
