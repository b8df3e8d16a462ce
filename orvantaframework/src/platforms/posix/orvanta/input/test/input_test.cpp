// The input manager and the shell in-process on a pseudo-terminal: its slave
// side stands in for standard input, the test types on the master side.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/containers/text.h"
#include "orvanta/input/input_manager.h"
#include "orvanta/input/shell.h"
#include "support/wait.h"

namespace orvanta {
namespace {

using orvanta::test::capture_stdout;
using Words = std::deque<std::string>;

// Records every call it gets.
class RecordingCommand : public CallbackCommand {
public:
    explicit RecordingCommand(std::vector<Words>& calls)
        : CallbackCommand([&calls](Words&& args) { calls.push_back(args); }) {}
};

class ModeRecorder : public ShellHandler {
public:
    void on_switch_input_mode(InputMode mode) override { modes.push_back(mode); }
    std::vector<InputMode> modes;
};

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        saved_stdin = dup(STDIN_FILENO);
        dup2(slave, STDIN_FILENO);
        original_flags = fcntl(STDIN_FILENO, F_GETFL);
        tcgetattr(STDIN_FILENO, &original_tio);
    }
    void TearDown() override {
        shell.reset();
        input.reset();
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        close(slave);
        close(master);
    }

    void make_shell(ShellMap map) {
        input = std::make_unique<InputManager>();
        shell = std::make_unique<Shell>(*input, std::move(map), 10, "Enter", "q");
        input->set_handler(shell.get());
        shell->set_handler(&modes);
    }

    ShellMap table() {
        ShellMap map;
        map["rec"] = ShellCommand{"Record the words", std::make_shared<RecordingCommand>(calls)};
        return map;
    }

    // Types the bytes, waits for standard input to have them, lets the input
    // manager read them and returns what was printed meanwhile.
    std::string type(const std::string& bytes) {
        EXPECT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        pollfd p{STDIN_FILENO, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        // The bytes cross the pseudo-terminal through the kernel's work
        // queue, possibly in pieces: wait until all of them have arrived.
        EXPECT_TRUE(orvanta::test::wait_until([&] {
            int waiting = 0;
            return ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) >= bytes.size();
        }));
        std::string out = capture_stdout([&] { input->on_event(2); });
        drain_echo();
        return out;
    }

    void drain_echo() {
        char buf[1024];
        while (read(master, buf, sizeof(buf)) > 0) {
        }
    }

    int master = -1;
    int slave = -1;
    int saved_stdin = -1;
    int original_flags = -1;
    termios original_tio{};
    std::vector<Words> calls;
    ModeRecorder modes;
    std::unique_ptr<InputManager> input;
    std::unique_ptr<Shell> shell;
};

struct LineCase {
    std::string line;
    std::string printed;
    std::vector<Words> calls;
};

TEST_F(InputTest, LinesInCommandMode) {
    make_shell(table());
    capture_stdout([&] { shell->start(COMMAND_MODE); });
    const std::string long_line = "rec " + std::string(196, 'x');
    const LineCase cases[] = {
        {"", "> ", {}},
        {" ", "Unknown command \" \"\nPrint \"h\" for help\n\n> ", {}},
        {" rec a", "Unknown command \" rec a\"\nPrint \"h\" for help\n\n> ", {}},
        {"rec", "> ", {Words{}}},
        {"rec  a\tb", "> ", {Words{"", "a\tb"}}},
        {"q ", "Unknown command \"q \"\nPrint \"h\" for help\n\n> ", {}},
        {long_line, "> ", {Words{std::string(123, 'x')}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 20));
        calls.clear();
        EXPECT_EQ(type(c.line + "\n"), c.printed);
        EXPECT_EQ(calls, c.calls);
    }
    EXPECT_TRUE(modes.modes.empty());
    EXPECT_EQ(type("q\n"), "");
    EXPECT_EQ(input->get_current_mode(), KEYPRESS_MODE);
    EXPECT_EQ(modes.modes, (std::vector<InputMode>{KEYPRESS_MODE}));
}

// Several lines, or a key and lines, in one read are all handled, each in the
// mode of its moment.
TEST_F(InputTest, EverythingInOneReadIsHandled) {
    make_shell(table());
    capture_stdout([&] { shell->start(KEYPRESS_MODE); });
    EXPECT_EQ(type("xy\nrec 1\nrec 2\n"), "> > > ");
    EXPECT_EQ(calls, (std::vector<Words>{{"1"}, {"2"}}));
    EXPECT_EQ(modes.modes, (std::vector<InputMode>{COMMAND_MODE}));
    // After q the rest are keys: "rec 3" is ignored, Enter switches back.
    EXPECT_EQ(type("q\nrec 3\n"), "> ");
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(modes.modes, (std::vector<InputMode>{COMMAND_MODE, KEYPRESS_MODE, COMMAND_MODE}));
}

TEST_F(InputTest, HelpText) {
    ShellMap map;
    auto none = std::make_shared<CallbackCommand>([](Words&&) {});
    map["gbi"] = ShellCommand{"Get battery info", none};
    map["gbp"] = ShellCommand{"Get battery parameters", none};
    map["sbp"] = ShellCommand{"Set battery parameter: idx value", none};
    map["sc"] = ShellCommand{"Set charging mode: i|s|f [max_current]", none};
    map["h"] = ShellCommand{"Replaced", none};
    make_shell(map);
    const std::string want =
        "Usage:\n"
        "\tSwitch to keypress mode: q[Enter]\n"
        "\tSwitch to command mode: [Enter]\n\n"
        "\tgbi:    Get battery info\n"
        "\tgbp:    Get battery parameters\n"
        "\th:      Print help\n"
        "\tsbp:    Set battery parameter: idx value\n"
        "\tsc:     Set charging mode: i|s|f [max_current]\n";
    EXPECT_EQ(shell->make_help_string(), want);
    EXPECT_EQ(capture_stdout([&] { shell->show_help(); }), want + "\n\n");
    capture_stdout([&] { shell->start(COMMAND_MODE); });
    EXPECT_EQ(type("h\n"), want + "\n\n> ");
}

// Keypress mode is raw (no canonical input, no echo, one byte at a time) and
// keeps the rest; each entry reads the terminal afresh; leaving restores it.
TEST_F(InputTest, TerminalModes) {
    make_shell(table());
    std::string out = capture_stdout([&] { shell->start(KEYPRESS_MODE); });
    EXPECT_EQ(out, "") << "no prompt in keypress mode";
    termios raw{};
    tcgetattr(STDIN_FILENO, &raw);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u) << "Ctrl-C still raises SIGINT";
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_EQ(type("abc"), "") << "other keys are ignored";
    EXPECT_EQ(type("\n"), "> ");
    termios now{};
    tcgetattr(STDIN_FILENO, &now);
    EXPECT_EQ(now.c_lflag, original_tio.c_lflag);

    // The user changes a setting while in command mode: the next keypress
    // mode starts from it, and command mode comes back with it.
    now.c_lflag &= static_cast<tcflag_t>(~ECHOE);
    tcsetattr(STDIN_FILENO, TCSANOW, &now);
    EXPECT_EQ(type("q\n"), "");
    tcgetattr(STDIN_FILENO, &raw);
    EXPECT_EQ(raw.c_lflag & ECHOE, 0u);
    EXPECT_EQ(type("\n"), "> ");
    tcgetattr(STDIN_FILENO, &raw);
    EXPECT_EQ(raw.c_lflag, now.c_lflag);
    EXPECT_EQ(modes.modes, (std::vector<InputMode>{COMMAND_MODE, KEYPRESS_MODE, COMMAND_MODE}));

    // Setting the mode it is in changes nothing.
    input->set_input_mode(COMMAND_MODE);
    EXPECT_EQ(modes.modes.size(), 3u);
}

TEST_F(InputTest, DestructionRestoresTerminalAndFlags) {
    make_shell(table());
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
    capture_stdout([&] { shell->start(KEYPRESS_MODE); });
    shell.reset();
    input.reset();
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), original_flags);
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    EXPECT_EQ(after.c_lflag, original_tio.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], original_tio.c_cc[VMIN]);
    // A new input manager may be made once the old one is gone.
    input = std::make_unique<InputManager>();
}

// At the end of input standard input is no longer watched, so select does not
// report it ready for ever.
TEST_F(InputTest, EndOfInputStopsWatching) {
    make_shell(table());
    capture_stdout([&] { shell->start(COMMAND_MODE); });
    close(master);
    master = -1;
    capture_stdout([&] { input->on_event(2); });
    EXPECT_TRUE(input->input_ended());
    fd_set read_set;
    FD_ZERO(&read_set);
    input->register_fd(&read_set, nullptr, nullptr);
    EXPECT_FALSE(FD_ISSET(STDIN_FILENO, &read_set));
}

TEST(SplitDeque, Fields) {
    EXPECT_EQ(util::split<std::deque>("", ' '), Words{});
    EXPECT_EQ(util::split<std::deque>(" ", ' '), Words{""});
    EXPECT_EQ(util::split<std::deque>("a  b ", ' '), (Words{"a", "", "b"}));
}

}  // namespace
}  // namespace orvanta
