// The driver on the slave of a pseudo-terminal, a scripted receiver on the
// master: it answers commands as the receiver does ("$R: ..." replies,
// "$R? ..." errors, two lines for queries) and, once configured, streams the
// SBF blocks the test chose every period.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/drivers/sensors_register.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/nestbay/sbf/sbf.h"
#include "orvanta/nestbay/sbf/test/sbf_blocks.h"
#include "orvanta/parameters/parameters.h"
#include "support/pty_pair.h"
#include "support/wait.h"

namespace orvanta::drivers {
namespace {

using namespace sbf_test;

struct Heard {
    std::string command;
    speed_t speed;  // the line's speed when the command came
};

// Plays the receiver on a thread of its own: loop() reads the master side, take() gathers bytes
// into lines, handle_line() records and answers them, and loop() also sends the chosen blocks
// while streaming is on. What the test's thread reads or replaces during a run (commands heard,
// raw bytes, blocks) is guarded by the mutex, which is released before anything is written to the
// line, so a full terminal does not hold up the test.
class ScriptedReceiver {
public:
    // The reply to a command: "" stays silent.
    using Replier = std::function<std::string(const std::string& command, int count)>;

    explicit ScriptedReceiver(test::PtyPair& pty, std::string port_name)
        : _pty(pty), _port_name(std::move(port_name)) {}
    ~ScriptedReceiver() { stop(); }

    // Commands heard, streaming and command mode carry over from an earlier run, so a receiver
    // started again goes on where it stopped. stop() has to come first: assigning over a thread
    // that is still joinable ends the process.
    void start() {
        _stop = false;
        _thread = std::thread([this] { loop(); });
    }
    void stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    std::vector<Heard> heard() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _heard;
    }
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const Heard& h : heard()) {
            out.push_back(h.command);
        }
        return out;
    }
    // Holds what arrived in either mode, the 'S' bytes and corrections included, so callers search
    // in it rather than compare the whole.
    Bytes raw() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _raw;
    }
    void set_blocks(std::vector<Bytes> blocks) {
        std::lock_guard<std::mutex> lock(_mutex);
        _blocks = std::move(blocks);
    }

    // Runs on the receiver's thread without the lock, so a test replaces it before start().
    // `count` is the number of equal commands heard earlier, 0 for the first, which lets a reply
    // fail once and then succeed.
    Replier replier = [](const std::string& command, int) {
        if (command[0] == 'g') {
            return "$R: " + command + "\r\n  answer\r\n";
        }
        return "$R: " + command + "\r\n";
    };
    // Matches the msec50 the driver asks for by default; the tests that set another period on the
    // driver change this one too.
    int64_t period_us = 50000;

private:
    void loop() {
        std::string line;
        auto next_stream = std::chrono::steady_clock::now();
        while (!_stop) {
            pollfd p{_pty.fd, POLLIN, 0};
            // The 5 ms limit keeps the loop turning on a silent line, so that streaming and the
            // stop flag are still looked at.
            if (poll(&p, 1, 5) > 0) {
                uint8_t buf[512];
                const ssize_t n = ::read(_pty.fd, buf, sizeof(buf));
                for (ssize_t i = 0; i < n; ++i) {
                    take(buf[i], line);
                }
            }
            if (_streaming && std::chrono::steady_clock::now() >= next_stream) {
                // Steps from the last due time, not from now, so periods that passed during set-up
                // are made up one set per pass. If streaming starts 200 ms after the thread with a
                // 50 ms period, the sets due at 0, 50, 100, 150 and 200 ms follow each other
                // quickly.
                next_stream += std::chrono::microseconds(period_us);
                Bytes out;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    for (const Bytes& b : _blocks) {
                        out.insert(out.end(), b.begin(), b.end());
                    }
                }
                write(out);
            }
        }
    }

    // Once configured for RTCM input the port takes corrections, not
    // commands, until ten 'S' bring it back to command mode.
    void take(uint8_t byte, std::string& line) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _raw.push_back(byte);
        }
        _s_run = byte == 'S' ? _s_run + 1 : 0;
        // The run is counted in both modes and across reads, and any other byte sets it back to 0.
        // The tenth 'S' also drops a half-gathered line, so the next command starts clean.
        if (_s_run >= 10) {
            _command_mode = true;
            line.clear();
            return;
        }
        // In command mode an 'S' at the start of a line is skipped, or the first nine of the ten
        // would become part of the next command. One inside a line, as in "sdio,USB1", is kept.
        if (!_command_mode || (byte == 'S' && line.empty())) {
            return;
        }
        if (byte == '\n') {
            handle_line(line);
            line.clear();
        } else if (byte != '\r') {
            line.push_back(static_cast<char>(byte));
        }
    }

    void handle_line(const std::string& command) {
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            for (const Heard& h : _heard) {
                count += h.command == command;
            }
            // Recorded before the reply goes out. The driver changes its rate only after waiting
            // for that reply, so a rate command is noted with the speed it was sent at.
            _heard.push_back({command, line_speed()});
        }
        // Configured for output until told to stop again.
        if (command.rfind("sdio,", 0) == 0) {
            // "sdio,USB1,RTCMv3,SBF" starts the stream and leaves command mode;
            // "sdio,USB1,CMD,none" does the opposite. Other commands leave both as they are.
            _streaming = command.find(",RTCMv3,SBF") != std::string::npos;
            _command_mode = !_streaming;
        }
        const std::string reply = replier(command, count);
        if (!reply.empty()) {
            write(Bytes(reply.begin(), reply.end()));
            // The prompt has no line ending, so it stays in front of whatever comes next: the
            // driver sees "USB1>$R: ..." and has to find the reply behind it.
            const std::string prompt = _port_name + ">";
            write(Bytes(prompt.begin(), prompt.end()));
        }
    }

    speed_t line_speed() {
        // The speed is read from the slave, where the driver sets it. O_NOCTTY keeps the terminal
        // from becoming the process's controlling one; a failed open or query is reported as B0.
        const int fd = ::open(_pty.slave_path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        const bool ok = fd >= 0 && tcgetattr(fd, &tio) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return ok ? cfgetospeed(&tio) : B0;
    }

    void write(const Bytes& bytes) {
        size_t done = 0;
        // Gives up once stopped; otherwise a terminal that nobody reads any more would keep stop()
        // waiting in join().
        while (done < bytes.size() && !_stop) {
            const ssize_t n = ::write(_pty.fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                // The terminal's queue is full: the driver reads it soon.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    test::PtyPair& _pty;
    std::string _port_name;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _streaming{false};
    // This and the run counter are used by the receiver's thread alone and need no lock.
    bool _command_mode = true;
    int _s_run = 0;
    std::mutex _mutex;
    std::vector<Heard> _heard;
    Bytes _raw;
    std::vector<Bytes> _blocks;
};

// One block of each kind the driver asks for with attitude on. The default position mode 4 decodes
// to fix 6, which is what the tests wait for.
std::vector<Bytes> full_set(const PvtFields& pvt = {}) {
    return {block(PVT_GEODETIC, pvt_body(pvt)), block(VEL_COV_GEODETIC, vel_cov_body(4, 0.09f, 0.16f, 0.04f)),
            block(ATT_EULER, att_euler_body(2, 0.0f, 0.0f)), block(ATT_COV_EULER, att_cov_body(3.0f, 1.0f))};
}

// Values come as float and are converted for integer parameters; 230400 is below 2^24 and so
// survives exactly. The ASSERT leaves only this function, and the calling test runs on with a
// failure recorded.
void set_parameter(const char* name, float value) {
    ParameterBase* p = parameter_list()->find(name);
    ASSERT_NE(p, nullptr) << name;
    if (p->type == PARAM_TYPE_INT32) {
        const int32_t v = static_cast<int32_t>(value);
        p->set_value(reinterpret_cast<const uint8_t*>(&v), sizeof(v));
    } else {
        p->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
    }
}

// A driver on its own pseudo-terminal with a scripted receiver.
class SbfRig {
public:
    // The sensor register belongs to the whole process, so it is emptied before the driver is
    // built. `before_start` runs after that construction, when the parameters of instance 1
    // (GNS1_...) can be found by name, and before the driver's task runs.
    explicit SbfRig(const char* port_name = "USB1", std::function<void()> before_start = nullptr)
        : receiver(pty, port_name) {
        EXPECT_TRUE(pty.ok());
        EXPECT_EQ(port.open(pty.slave_path.c_str()), 0);
        SensorsRegister::sensors().reset();
        driver = std::make_unique<SBF>("sbf", 1, port, 5, port_name, 0);
        if (before_start) {
            before_start();
        }
    }
    ~SbfRig() { stop(); }

    // The receiver listens first, or the driver's first command could wait out its reply time and
    // add an extra round of set-up.
    void start() {
        receiver.start();
        driver->start();
    }
    // The driver goes first, while the receiver still answers and empties the line. Tests call
    // this inside the capture and the destructor calls it again, so it has to bear repeating.
    void stop() {
        if (driver) {
            stop_task(*driver);
        }
        receiver.stop();
    }

    // Waits for a published report that `holds`; at most 30 s.
    bool wait_report(const std::function<bool(const msgs::autopilot::gnss_report&)>& holds,
                     msgs::autopilot::gnss_report* got = nullptr) {
        Subscription<SBF::ReportTopic> reader(&driver->report_topic());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            msgs::autopilot::gnss_report r;
            // Short waits let the deadline be checked even when nothing is published; reports that
            // do not satisfy `holds` are passed over.
            if (reader.wait(r, 100000) && holds(r)) {
                if (got != nullptr) {
                    *got = r;
                }
                return true;
            }
        }
        return false;
    }

    // Counts from the receiver's construction, not from the call, so a test waiting for a new
    // initialisation adds 5 to the number already heard.
    bool wait_commands(size_t n) {
        return orvanta::test::wait_until([&] { return receiver.commands().size() >= n; });
    }

    // Order matters: members are destroyed from the last up, so the driver goes before the port it
    // uses, and the receiver before the terminal it refers to.
    test::PtyPair pty;
    SerialPort port;
    ScriptedReceiver receiver;
    std::unique_ptr<SBF> driver;
};

// One complete initialisation in order. The output selection is the second command, which is why
// the tests look at index 1, or `heard` + 1, for the period and the block list.
const std::vector<std::string> USB_INIT = {
    "sdio,USB1,CMD,none", "sso,Stream1,USB1,PVTGeodetic+VelCovGeodetic+AttEuler+AttCovEuler,msec50", "swbi,on",
    "srd,moderate,uav", "sdio,USB1,RTCMv3,SBF"};

// Takes fewer when the list is short, so a missing command shows as a failed comparison rather
// than a read past the end.
std::vector<std::string> first(const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

TEST(SbfReceiver, InitialisesAndReports) {
    std::string out;
    msgs::autopilot::gnss_report report{};
    {
        // The inner scope destroys the rig, so that the check after it can see that the driver
        // took its entry out of the sensor register.
        SbfRig rig;
        rig.receiver.set_blocks(full_set());
        out = test::capture_stdout([&] {
            rig.start();
            EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }, &report));
            rig.stop();
        });
        EXPECT_EQ(first(rig.receiver.commands(), 5), USB_INIT);
        // The sensor register and the group know the topic; the process's
        // topic list does not.
        const auto& sensors = SensorsRegister::sensors();
        ASSERT_EQ(sensors.size, 1u);
        EXPECT_EQ(sensors[0].type, 7);
        EXPECT_EQ(sensors[0].topic, &rig.driver->report_topic());
        EXPECT_EQ(sensors[0].group, topics::gnss_report_group());
        EXPECT_EQ(sensors[0].id, 1);
        EXPECT_EQ(rig.driver->report_topic().group, topics::gnss_report_group());
        std::lock_guard<Mutex> lock(topics_registry_mutex());
        for (TopicBase* t : *topics_list()) {
            EXPECT_NE(t, &rig.driver->report_topic());
        }
    }
    EXPECT_EQ(SensorsRegister::sensors().size, 0u);
    EXPECT_NE(out.find("cmd send: sdio,USB1,CMD,none\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cmd OK: $R: srd,moderate,uav\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sbf: init OK\n"), std::string::npos) << out;
    EXPECT_DOUBLE_EQ(report.lat, 0.8 * 57.29577951308232);
    EXPECT_FLOAT_EQ(report.hvel_acc, 0.5f);
    EXPECT_EQ(report.att_mode, 2);
    EXPECT_FLOAT_EQ(report.att_vec[0], 1.0f);
    EXPECT_FLOAT_EQ(report.att_acc, 2.0f / 57.29578f);
}

struct InitCase {
    const char* name;
    ScriptedReceiver::Replier replier;
    const char* line;
    size_t commands_before_ok;  // commands heard when "init OK" has come
};

// The counts follow from the order of the set-up. A refused "swbi" does not stop it, so 5 commands
// are sent. A refused "srd" is the fourth, and all starts again: 4 + 5 = 9. Silence on the first
// command costs just that one: 1 + 5 = 6.
TEST(SbfReceiver, InitialisationFailures) {
    const auto echo = [](const std::string& c) { return "$R: " + c + "\r\n"; };
    const InitCase cases[] = {
        {"swbi refused is fine",
         [&](const std::string& c, int) {
             return c == "swbi,on" ? "$R? swbi,on: Invalid command!\r\n" : echo(c);
         },
         "sbf: Wideband interference mitigation not supported\n", 5},
        {"srd refused once",
         [&](const std::string& c, int count) {
             return c == "srd,moderate,uav" && count == 0 ? "$R? srd,moderate,uav: Argument invalid!\r\n" : echo(c);
         },
         "cmd ERROR: $R? srd,moderate,uav: Argument invalid!\n", 9},
        {"silent once",
         [&](const std::string& c, int count) {
             return c.rfind("sdio,USB1,CMD", 0) == 0 && count == 0 ? std::string() : echo(c);
         },
         "cmd ERROR: timeout waiting reply\n", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SbfRig rig;
        rig.receiver.replier = c.replier;
        rig.receiver.set_blocks(full_set());
        const std::string out = test::capture_stdout([&] {
            rig.start();
            EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
            rig.stop();
        });
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        const size_t ok_at = out.find("sbf: init OK");
        ASSERT_NE(ok_at, std::string::npos) << out;
        size_t sent = 0;
        // Counts the commands logged ahead of the success message; later ones would belong to
        // another initialisation.
        for (size_t at = out.find("cmd send: "); at != std::string::npos && at < ok_at;
             at = out.find("cmd send: ", at + 1)) {
            ++sent;
        }
        EXPECT_EQ(sent, c.commands_before_ok);
    }
}

TEST(SbfReceiver, QueryRepliesHaveTwoLines) {
    SbfRig rig;
    rig.receiver.set_blocks(full_set());
    const std::string out = test::capture_stdout([&] {
        rig.start();
        ASSERT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
        // The driver is stopped before a second reader is put on the same port, as the two would
        // take each other's bytes. The receiver is still streaming when it restarts, and
        // init_gnss() brings it back to command mode.
        rig.stop();
        rig.receiver.start();
        // The driver's port layer, as a command line would use it.
        ParameterFormatted<int32_t> baud("GNS%i_BAUDRATE", 8, 115200);
        sbf::ReaderWriter link(rig.port, "USB1", rig.driver->errors(), baud);
        EXPECT_EQ(link.init_gnss(), 0);
        EXPECT_EQ(link.send_command("gecm"), 0);
        rig.receiver.stop();
    });
    EXPECT_NE(out.find("cmd OK: $R: gecm\n  answer\n"), std::string::npos) << out;
}

// Instance 1 wants 230400. The first command is heard at 115200, the rate change follows as the
// second, and the third already arrives at the new speed. Both the rate the port remembers and the
// one set on the terminal are compared at the end.
TEST(SbfReceiver, ComLinkNegotiatesItsRate) {
    SbfRig rig("COM2", [] { set_parameter("GNS1_BAUDRATE", 230400); });
    rig.receiver.set_blocks(full_set());
    const std::string out = test::capture_stdout([&] {
        rig.start();
        EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
        rig.stop();
    });
    const auto heard = rig.receiver.heard();
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0].command, "sdio,COM2,CMD,none");
    EXPECT_EQ(heard[0].speed, B115200);
    EXPECT_EQ(heard[1].command, "scs,COM2,baud230400");
    EXPECT_EQ(heard[2].speed, B230400);
    EXPECT_NE(out.find("set baudrate = 230400\n"), std::string::npos) << out;
    EXPECT_EQ(rig.port.get_baudrate(), 230400u);
    termios tio{};
    ASSERT_EQ(tcgetattr(rig.port.get_fd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B230400);
}

// The same wanted rate as in the COM test, but a name that does not begin with "COM" leaves the
// port at its 9600 and sends no "scs" command.
TEST(SbfReceiver, UsbLinkSendsNoRate) {
    SbfRig rig("USB1", [] { set_parameter("GNS1_BAUDRATE", 230400); });
    rig.receiver.set_blocks(full_set());
    (void)test::capture_stdout([&] {
        rig.start();
        EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
        rig.stop();
    });
    for (const std::string& c : rig.receiver.commands()) {
        EXPECT_EQ(c.rfind("scs", 0), std::string::npos) << c;
    }
    EXPECT_EQ(rig.port.get_baudrate(), 9600u);
}

TEST(SbfReceiver, BadBlocksAreDroppedAndCounted) {
    SbfRig rig;
    PvtFields bad_pvt;
    // A satellite count that no good block carries: if the spoilt block were used, the report
    // could show 99 instead of 23.
    bad_pvt.nr_sv = 99;
    std::vector<Bytes> blocks = full_set();
    // A spoilt block before the good set, and a stray byte after it once
    // synchronised.
    blocks.insert(blocks.begin(), block(PVT_GEODETIC, pvt_body(bad_pvt), true));
    blocks.push_back(Bytes{0x55});
    rig.receiver.set_blocks(blocks);
    msgs::autopilot::gnss_report report{};
    const std::string out = test::capture_stdout([&] {
        rig.start();
        EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }, &report));
        // The stray byte after the set: the second error.
        EXPECT_TRUE(orvanta::test::wait_until([&] { return rig.driver->errors().count >= 2; }));
        rig.stop();
    });
    EXPECT_EQ(report.sats, 23);
    EXPECT_NE(out.find("CRC error: "), std::string::npos) << out;
    // A block is looked at only once 8 bytes are there, so the stray 0x55 waits for the next
    // period and is reported together with the 0x24 that opens the next block.
    EXPECT_NE(out.find("bad sync: 0x5524 != 0x2440\n"), std::string::npos) << out;
    EXPECT_GE(rig.driver->errors().count, 2);
}

// A Length shorter than the header or longer than the buffer is a framing
// error of its own: one error, one byte dropped, the next block read.
TEST(SbfReceiver, ImpossibleLengthsResynchronise) {
    for (const uint16_t length : {uint16_t{0}, uint16_t{5}, uint16_t{7}, uint16_t{300}}) {
        SCOPED_TRACE(length);
        test::PtyPair pty;
        SerialPort port;
        ASSERT_EQ(port.open(pty.slave_path.c_str()), 0);
        PerfCount errors;
        // Instance 9 keeps this parameter's name apart from the GNS1 one of the driver in the
        // other tests.
        ParameterFormatted<int32_t> baud("GNS%i_BAUDRATE", 9, 115200);
        sbf::ReaderWriter link(port, "USB1", errors, baud);
        // A bare 8-byte header with ID 4007 (0x0FA7, low byte first) and the impossible Length.
        // Rejecting it counts one error and drops one byte; the 7 bytes left fail the sync check,
        // which counts nothing while unsynchronised, and the good block is then at the front.
        Bytes bytes = {0x24, 0x40, 0x00, 0x00, 0xA7, 0x0F, static_cast<uint8_t>(length),
                       static_cast<uint8_t>(length >> 8)};
        const Bytes good = block(VEL_COV_GEODETIC, vel_cov_body(1, 1, 1, 1));
        bytes.insert(bytes.end(), good.begin(), good.end());
        ASSERT_TRUE(pty.write_all(bytes));
        pollfd p{port.get_fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0);
        // Reads until all 64 bytes are in (8 of the false header and 56 of the good block), so the
        // single call below can reach the good one. A read of 0 is allowed.
        while (link.buffered() < bytes.size()) {
            ASSERT_GE(link.buf_port_read(), 0);
        }
        uint16_t id = 0;
        bool found = false;
        const ConstSlice<uint8_t> body = link.read_messages(id, found);
        ASSERT_TRUE(found);
        EXPECT_EQ(id, VEL_COV_GEODETIC);
        EXPECT_EQ(body.len, 48u);
        EXPECT_EQ(errors.count, 1);
    }
}

TEST(SbfReceiver, ReportTimeoutPublishesEmptyAndReinitialises) {
    SbfRig rig;
    rig.receiver.set_blocks(full_set());
    const std::string out = test::capture_stdout([&] {
        rig.start();
        ASSERT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
        // The receiver keeps its streaming state but has nothing to send, which looks to the
        // driver like a receiver gone quiet.
        rig.receiver.set_blocks({});
        EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 0 && r.lat == 0 && r.sol_time == 0; }));
        ASSERT_TRUE(rig.wait_commands(10));
        rig.stop();
    });
    EXPECT_NE(out.find("sbf: ERROR: report timeout ("), std::string::npos) << out;
    const std::vector<std::string> commands = rig.receiver.commands();
    // The first 5 commands belong to the first initialisation; the 5 after them must be the same
    // sequence again.
    EXPECT_EQ(first(std::vector<std::string>(commands.begin() + 5, commands.end()), 5), USB_INIT);
}

TEST(SbfReceiver, PositionWithoutFixAndWithoutAttitude) {
    SbfRig rig("USB1", [] { set_parameter("GNS1_EN_ATT", 0); });
    PvtFields no_fix;
    no_fix.mode = 0;
    no_fix.error = 5;
    rig.receiver.set_blocks(
        {block(PVT_GEODETIC, pvt_body(no_fix)), block(VEL_COV_GEODETIC, vel_cov_body(4, 0.09f, 0.16f, 0.04f))});
    msgs::autopilot::gnss_report report{};
    (void)test::capture_stdout([&] {
        rig.start();
        // Waits on the error code rather than on fix 0, because the empty report of a time-out has
        // fix 0 as well. The non-zero solution time below tells the two apart too.
        EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.error == 5; }, &report));
        rig.stop();
    });
    EXPECT_EQ(report.fix, 0);
    EXPECT_EQ(report.corr_protocols, 2);
    EXPECT_NE(report.sol_time, 0);
    EXPECT_EQ(rig.receiver.commands()[1], "sso,Stream1,USB1,PVTGeodetic+VelCovGeodetic,msec50");
}

// A longer period here, so that no report time-out comes between the steps.
TEST(SbfReceiver, ParametersAndCorrections) {
    SbfRig rig("USB1", [] { set_parameter("GNS1_PERIOD", 200); });
    rig.receiver.period_us = 200000;
    rig.receiver.set_blocks(full_set());
    const std::string out = test::capture_stdout([&] {
        rig.start();
        ASSERT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
        const size_t heard = rig.receiver.commands().size();

        // An antenna offset shows in the next report, without a new initialisation.
        set_parameter("GNS1_POS_X", 0.5f);
        parameter_list()->notify(false);
        EXPECT_TRUE(rig.wait_report([](const auto& r) { return r.pos_offs[0] == 0.5f; }));
        EXPECT_EQ(rig.receiver.commands().size(), heard);

        // Corrections reach the receiver byte for byte.
        Bytes data(300);
        // Steps of 13 modulo 256 run through all byte values, line endings and '$' included,
        // before repeating. Neighbours always differ, so ten 'S' in a row cannot occur and the
        // receiver stays out of command mode.
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        msgs::autopilot::gnss_corr corr;
        corr.protocol = 2;
        corr.data = msgcodec::Array<uint8_t>{data.data(), static_cast<uint32_t>(data.size())};
        topics::gnss_corr()->publish(corr);
        EXPECT_TRUE(orvanta::test::wait_until([&] {
            const Bytes raw = rig.receiver.raw();
            return std::search(raw.begin(), raw.end(), data.begin(), data.end()) != raw.end();
        }));

        // A new period configures the receiver again.
        rig.receiver.period_us = 300000;
        set_parameter("GNS1_PERIOD", 300);
        parameter_list()->notify(false);
        // Five more commands mean that a whole new initialisation was heard, so the index used
        // below exists.
        ASSERT_TRUE(rig.wait_commands(heard + 5));
        rig.stop();
        const auto commands = rig.receiver.commands();
        EXPECT_EQ(commands[heard + 1], "sso,Stream1,USB1,PVTGeodetic+VelCovGeodetic+AttEuler+AttCovEuler,msec300");
    });
    EXPECT_NE(out.find("sbf: period changed, reinit\n"), std::string::npos) << out;
}

// Turning attitude off changes the list of blocks asked for, so the receiver has to be set up
// again: the second command of the new round lacks both attitude blocks and keeps msec200.
TEST(SbfReceiver, AttitudeSwitchReinitialises) {
    SbfRig rig("USB1", [] { set_parameter("GNS1_PERIOD", 200); });
    rig.receiver.period_us = 200000;
    rig.receiver.set_blocks(full_set());
    const std::string out = test::capture_stdout([&] {
        rig.start();
        ASSERT_TRUE(rig.wait_report([](const auto& r) { return r.fix == 6; }));
        const size_t heard = rig.receiver.commands().size();
        set_parameter("GNS1_EN_ATT", 0);
        parameter_list()->notify(false);
        ASSERT_TRUE(rig.wait_commands(heard + 5));
        rig.stop();
        EXPECT_EQ(rig.receiver.commands()[heard + 1], "sso,Stream1,USB1,PVTGeodetic+VelCovGeodetic,msec200");
    });
    EXPECT_NE(out.find("sbf: enable attitude changed, reinit\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvanta::drivers
