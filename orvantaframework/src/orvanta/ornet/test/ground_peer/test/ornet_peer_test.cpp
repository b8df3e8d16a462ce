// ornet-peer as scripts use it: the node program started as its child in a
// temporary directory, configured from an ornet.txt the peer wrote, and
// scripts that pass, fail a step or do not parse.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// This C library's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "support/help_check.h"
#include "support/wait.h"
#include "support/temp_dir.h"
#include "orvanta/ornet/test/ground_peer/layouts.h"
#include "orvanta/ornet/test/ground_peer/mission_make.h"
#include "orvanta/ornet/test/ground_peer/script.h"

extern char** environ;

namespace orvanta::ground_peer {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OrnetPeerTest : public orvanta::test::TempDir {
protected:

    // Runs ornet-peer in the directory; its exit status, with what it
    // printed in `output`.
    // `wrapper` comes before the program on the command line.
    int peer(const std::string& args, const std::string& wrapper = "") {
        const std::string command =
            "cd " + dir + " && " + wrapper + std::string(ORNET_PEER_PROGRAM) + " " + args + " > peer.txt 2>&1";
        const int status = std::system(command.c_str());
        output = read_file(dir + "/peer.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string node_program(bool configured) const {
        return std::string(" -- ") + GROUND_PEER_NODE + " udp://127.0.0.1:0:127.0.0.1:{port}" +
               (configured ? " ornet.txt" : "");
    }

    std::vector<Json> out_lines() const {
        std::vector<Json> lines;
        std::ifstream in(dir + "/out.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            lines.push_back(Json::parse(line));
        }
        return lines;
    }

    std::string output;
};

TEST_F(OrnetPeerTest, AScriptRunsAgainstASealedNodeAndEveryStepPasses) {
    ASSERT_EQ(peer("node-file ornet.txt --node 0x0A0B0C0D --self 0x00C0FFEE"), 0) << output;
    EXPECT_EQ(std::filesystem::status(dir + "/ornet.txt").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    write("script.txt",
          "# the node's telemetry, sealed with the key of ornet.txt\n"
          "wait 60000 vehicle_position lat==557500000 @encrypted==true @src==0x0A0B0C0D\n"
          "send vehicle_manual_control controls=[10000,-10000,0,5000]\n"
          "request system_command param0=1 cmd=3 reply=system_command_result\n"
          "request system_command cmd=99 expect=1\n"
          "params TST_COUNT==7 TST_GAIN>1\n"
          "param-set TST_COUNT=12\n"
          "params TST_COUNT==12\n"
          "mission-make mission.dat hover:0,0,20 land:10,0,-150\n"
          "mission-upload {mission_file}\n"
          "node 53 answer=ack\n"
          "node 53 send vorlan.heartbeat time=1 every=200\n"
          "wait 60000 vorlan.shutdown @type==request reboot==1\n"
          "wait 60000 vorlan.time_sync @node==53\n");
    ASSERT_EQ(peer("--ornet-txt ornet.txt --out out.jsonl --script script.txt" + node_program(true)), 0) << output;
    EXPECT_NE(output.find("line 14: wait 60000 vorlan.time_sync @node==53: ok"), std::string::npos) << output;
    EXPECT_EQ(output.rfind("ornet-peer: port ", 0), 0u) << "the port comes first, with a program too";

    const std::vector<Json> lines = out_lines();
    ASSERT_FALSE(lines.empty());
    const Json& summary = lines.back()["summary"];
    EXPECT_EQ(summary["passed"], true);
    EXPECT_EQ(summary["fault_count"], 0);
    EXPECT_GT(summary["records"], 10);
    bool mission = false;
    for (const Json& line : lines) {
        if (line.contains("mission")) {
            mission = true;
            EXPECT_EQ(line["ref"], Json::array({55.75, 37.61, 150.0})) << "the node's first position";
            EXPECT_EQ(line["hash"].get<std::string>().size(), 16u);
        }
    }
    EXPECT_TRUE(mission);
    const std::string node_log = read_file(dir + "/out.jsonl.program.log");
    EXPECT_NE(node_log.find("shutdown responses 1, failures 0"), std::string::npos) << node_log;
    const std::string key_line = read_file(dir + "/ornet.txt").substr(read_file(dir + "/ornet.txt").find("KEY ") + 4, 32);
    EXPECT_EQ(read_file(dir + "/out.jsonl").find(key_line), std::string::npos) << "the key is never written out";
}

TEST_F(OrnetPeerTest, APlainNodeIsTalkedToAsAddressZero) {
    write("script.txt",
          "wait 60000 vehicle_position @encrypted==false @src==0 @dst==0\n"
          "request system_command cmd=3\n");
    EXPECT_EQ(peer("--out out.jsonl --script script.txt" + node_program(false)), 0) << output;
}

TEST_F(OrnetPeerTest, AFailedStepNamesItsLineAndEndsTheRun) {
    write("script.txt",
          "wait 60000 vehicle_position\n"
          "wait 300 vehicle_position lat==1\n"
          "sleep 1\n");
    EXPECT_EQ(peer("--out out.jsonl --script script.txt" + node_program(false)), 1) << output;
    EXPECT_NE(output.find("line 2: wait 300 vehicle_position lat==1: FAILED: no ornet.vehicle_position within 300 ms"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("(is 557500000)"), std::string::npos) << output;
    EXPECT_EQ(output.find("line 3"), std::string::npos) << "nothing runs after a failed step";
    EXPECT_EQ(out_lines().back()["summary"]["passed"], false);
}

// The program's own lines: each output step finds a line after the one the
// previous step found.
TEST_F(OrnetPeerTest, OutputStepsWaitForTheProgramsLines) {
    write("script.txt",
          "output 60000 line two\n"
          "output 60000 \"second round\"\n"
          "output 300 line one\n");
    const std::string program = " -- sh -c 'echo line one; echo line two; sleep 0.2; echo second round; sleep 10'";
    EXPECT_EQ(peer("--out out.jsonl --script script.txt" + program), 1) << output;
    EXPECT_NE(output.find("line 1: output 60000 line two: ok"), std::string::npos) << output;
    EXPECT_NE(output.find("line 2: output 60000 \"second round\": ok"), std::string::npos) << output;
    EXPECT_NE(output.find("line 3: output 300 line one: FAILED: no output line holding \"line one\" within 300 ms"),
              std::string::npos)
        << output;
}

TEST_F(OrnetPeerTest, AScriptThatDoesNotParseStopsBeforeAnythingIsSent) {
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"sleep 10\n\nwait soon vehicle_position\n", "line 3: wait MS MESSAGE"},
        {"send vehicle_manual_control speed=3\n", "line 1: ornet.vehicle_manual_control has no field speed"},
        {"wait 10 heartbeat\n", "line 1: message heartbeat is in more than one group"},
        {"request system_command expect=300\n", "line 1: expect=N with N from 0 to 255"},
        {"mission-make m.dat circle:0,0,0\n", "line 1: mission item \"circle:0,0,0\""},
        {"node 300 send vorlan.heartbeat\n", "line 1: node ADDR"},
        {"flood 100 vorlan.heartbeat\n", "line 1: vorlan.heartbeat is not an ORNet message"},
        {"flood 100 system_command every=0\n", "line 1: every=MS with MS from 1 to 60000"},
        {"fly 10\n", "line 1: no step \"fly\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        write("script.txt", c.script);
        EXPECT_EQ(peer("--out out.jsonl --script script.txt" + node_program(false)), 2);
        EXPECT_NE(output.find(c.error), std::string::npos) << output;
        EXPECT_FALSE(std::filesystem::exists(dir + "/out.jsonl")) << "the peer stopped before it began";
        EXPECT_FALSE(std::filesystem::exists(dir + "/out.jsonl.program.log")) << "the program was never started";
    }
}

TEST_F(OrnetPeerTest, WithoutAProgramThePeerPrintsItsPortAndWaitsForOne) {
    // The program starts after the port is read: the step's bound covers
    // its start on a busy machine too.
    write("script.txt", "wait 30000 vehicle_position\n");
    const std::string command =
        "cd " + dir + " && " + std::string(ORNET_PEER_PROGRAM) + " --script script.txt --out out.jsonl";
    FILE* peer_out = popen(command.c_str(), "r");
    ASSERT_NE(peer_out, nullptr);
    unsigned port = 0;
    ASSERT_EQ(fscanf(peer_out, "ornet-peer: port %u", &port), 1);

    const std::string gate = "udp://127.0.0.1:0:127.0.0.1:" + std::to_string(port);
    const char* node_args[] = {GROUND_PEER_NODE, gate.c_str(), nullptr};
    pid_t node = -1;
    ASSERT_EQ(posix_spawn(&node, GROUND_PEER_NODE, nullptr, nullptr, const_cast<char**>(node_args), environ), 0);
    const int status = pclose(peer_out);
    kill(node, SIGTERM);
    waitpid(node, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The program does not outlive a peer ended by SIGTERM: the peer passes
// the signal on (to the program it started and to nobody else).
TEST_F(OrnetPeerTest, AStoppedPeerStopsItsProgram) {
    write("script.txt", "sleep 1\nwait 60000 vehicle_position\n");
    const std::string script = dir + "/script.txt";
    const std::string out = dir + "/peer.txt";
    const std::string jsonl = dir + "/out.jsonl";
    const char* peer_args[] = {ORNET_PEER_PROGRAM, "--script", script.c_str(), "--out", jsonl.c_str(), "--", "sleep",
                               "60", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t peer_pid = -1;
    ASSERT_EQ(posix_spawn(&peer_pid, ORNET_PEER_PROGRAM, &actions, nullptr, const_cast<char**>(peer_args), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Its script's first step done, the peer knows its program.
    ASSERT_TRUE(orvanta::test::wait_until([&] { return read_file(out).find(": sleep 1: ok") != std::string::npos; }))
        << read_file(out);
    // The program, held by a pidfd from before the peer could end.
    int program = -1;
    ASSERT_TRUE(orvanta::test::wait_until([&] {
        std::string child;
        std::ifstream("/proc/" + std::to_string(peer_pid) + "/task/" + std::to_string(peer_pid) + "/children") >>
            child;
        if (child.empty() || read_file("/proc/" + child + "/comm") != "sleep\n") {
            return false;
        }
        program = pidfd_open(std::stoi(child), 0);
        return program >= 0;
    }));
    ASSERT_EQ(kill(peer_pid, SIGTERM), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(peer_pid, &wstatus, 0), peer_pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    // A pidfd reads as ready once its process has ended.
    pollfd ended{program, POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 60000), 1) << "the program outlived its peer";
    pidfd_send_signal(program, SIGKILL, nullptr, 0);
    close(program);
}

// Started by hand, the peer says what it prints first, its other commands,
// the mission items and the whole script language.
TEST(OrnetPeerProgram, HelpSaysHowToRunIt) {
    EXPECT_EQ(orvanta::test::help_lacks({ORNET_PEER_PROGRAM}, {"Usage:", "\"ornet-peer: port N\"", "ornet-peer mission-make",
                                                             "ornet-peer node-file", MISSION_ITEM_HELP,
                                                             SCRIPT_LANGUAGE_HELP}),
              "");
}

// A wait's bound holds when nothing comes at all: without a program and
// without traffic the step fails at its bound and the run ends.
TEST_F(OrnetPeerTest, AWaitWithoutTrafficEndsAtItsBound) {
    write("script.txt", "wait 1000 vorlan.heartbeat\nsleep 1\n");
    // `timeout` stands for the test's own bound: 124 would be a peer that
    // waited on.
    EXPECT_EQ(peer("--out out.jsonl --script script.txt", "timeout 60 "), 1) << output;
    EXPECT_NE(output.find("line 1: wait 1000 vorlan.heartbeat: FAILED: no vorlan.heartbeat within 1000 ms"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("line 2"), std::string::npos) << output;
}

}  // namespace
}  // namespace orvanta::ground_peer
