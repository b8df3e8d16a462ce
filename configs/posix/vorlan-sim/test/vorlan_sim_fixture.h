#pragma once

// vorlan-sim as a child process in a fresh directory (its params.txt and
// logs stay there), with the ground peer on loopback as its ORNet ground.
// A target that includes this defines VORLAN_SIM and links
// orvanta_ground_peer.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "orvanta/ornet/test/ground_peer/ground_peer.h"
#include "support/wait.h"

namespace orvanta::test {

// The local UDP ports of a process's sockets: its descriptors' socket inodes
// looked up in the kernel's UDP table. The program binds port 0, and this is
// how a test learns which ports it got.
inline std::set<uint16_t> udp_ports_of(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fd_dir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string link = fd_dir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (text.rfind("socket:[", 0) == 0) {
                inodes.insert(text.substr(8, text.size() - 9));
            }
        }
        closedir(dir);
    }
    std::set<uint16_t> ports;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (inodes.count(inode) != 0) {
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

class VorlanSimTest : public TempDir {
protected:
    static ground_peer::Settings plain_ground() {
        ground_peer::Settings s;
        s.self = 0;
        s.node = 0;
        return s;
    }

    void TearDown() override {
        if (peer.program_pid() > 0) {
            peer.stop_program();
        }
        TempDir::TearDown();
    }

    // Starts vorlan-sim with its gate toward the peer (on a port of its own
    // unless `gate_port` names one) and the arguments given; the peer learns
    // the gate's address from the program's first report. `wrapper` comes
    // before the program (prlimit and its options, say).
    void start(std::vector<std::string> args, bool wait_for_gate = true, uint16_t gate_port = 0,
               const std::vector<std::string>& wrapper = {}) {
        ASSERT_TRUE(peer.ok());
        args.insert(args.begin(),
                    {VORLAN_SIM, "-g", "udp://127.0.0.1:" + std::to_string(gate_port) + ":127.0.0.1:{port}"});
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        // What an earlier program of the test sent before it ended is read
        // and its output removed first, so that neither stands for the new
        // program's.
        peer.pump(50000);
        peer.forget_program();
        std::filesystem::remove(at("program.log"));
        ASSERT_TRUE(peer.start_program(args, at("program.log"), dir));
        if (wait_for_gate) {
            ASSERT_TRUE(peer.wait_for_program()) << output();
        }
    }

    // The program's own UDP ports.
    std::set<uint16_t> program_udp_ports() const { return udp_ports_of(peer.program_pid()); }

    std::string output() const { return read("program.log"); }

    // Waits until the program's output holds `text`.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds limit = orvanta::test::kEventBound) {
        return orvanta::test::wait_until([&] { return output().find(text) != std::string::npos; }, limit,
                                         std::chrono::milliseconds(20));
    }

    // Sends the program `signal` and waits for its end (at most 30 s): its
    // exit status, 128 + the signal that ended it, or -1 when it runs on.
    // The peer reads what comes meanwhile: a receive buffer the vehicle's
    // reports filled while the test did something else would drop the
    // texts the stop sends last.
    int end_with(int signal) {
        peer.pump(0);
        peer.signal_program(signal);
        int status = -1;
        // Generous: on a loaded machine the sanitizers' leak check after main
        // alone can take many seconds.
        orvanta::test::wait_until(
            [&] {
                peer.pump(0);
                return !peer.program_running(&status);
            },
            std::chrono::seconds(90));
        return status;
    }

    // Runs vorlan-sim with `args` until it exits by itself (at most 30 s);
    // its exit status, its output in `out`.
    int run_to_exit(std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), VORLAN_SIM);
        if (!peer.start_program(args, at("program.log"), dir)) {
            return -2;
        }
        int status = -1;
        if (orvanta::test::wait_until([&] { return !peer.program_running(&status); })) {
            out = output();
            return status;
        }
        out = output();
        peer.stop_program();
        return -3;
    }

    ground_peer::GroundPeer peer{plain_ground()};
};

}  // namespace orvanta::test
