#pragma once

// Packages and files for the firmware tests: packages are written by the
// independent Python writer (write_ofw.py) from a description. A target that
// includes this defines PYTHON3 and WRITE_OFW.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/containers/slice.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace orvanta::firmware_tools::test {

using orvanta::test::run_for_output;

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline ConstSlice<uint8_t> view(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }

using orvanta::test::free_udp_port;

// The simulated device program (sim-bootloader) as a child process, its
// first line ("port N" or "pty PATH") read, ended by SIGTERM when the object
// goes. A target that includes this defines SIM_BOOTLOADER.
class SimBootloaderProcess {
public:
    // `state` is the file where the program keeps its devices' state.
    SimBootloaderProcess(const std::vector<std::string>& args, const std::string& state)
        : _state(state), _process(with_program(args, state)) {}

    // The UDP port of "port N", or 0.
    uint16_t port() const { return static_cast<uint16_t>(_process.number_after("port")); }
    // The host's side of "pty PATH", or "".
    std::string pty() const {
        const std::string& line = _process.first_line();
        return line.rfind("pty ", 0) == 0 ? line.substr(4) : "";
    }

    // The state of the device at `address` as the program last wrote it.
    nlohmann::json device_state(uint8_t address) const {
        std::ifstream in(_state);
        const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
        if (all.is_array()) {
            for (const nlohmann::json& d : all) {
                if (d["address"] == address) {
                    return d;
                }
            }
        }
        return nlohmann::json();
    }

    // The flash bytes of a device state, 0xFF where nothing was written.
    static std::vector<uint8_t> flash_of(const nlohmann::json& device, uint32_t address, size_t n) {
        std::vector<uint8_t> out(n, 0xFF);
        for (const nlohmann::json& run : device["flash"]) {
            const uint64_t start = run["address"].get<uint64_t>();
            const std::string hex = run["data"].get<std::string>();
            for (size_t i = 0; i < hex.size() / 2; ++i) {
                const uint64_t at = start + i;
                if (at >= address && at < address + n) {
                    out[at - address] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
                }
            }
        }
        return out;
    }

    // The ids of the commands the device received, in order.
    static std::vector<uint8_t> command_ids(const nlohmann::json& device) {
        std::vector<uint8_t> out;
        for (const nlohmann::json& c : device["commands"]) {
            out.push_back(c[0].get<uint8_t>());
        }
        return out;
    }

private:
    static std::vector<std::string> with_program(const std::vector<std::string>& args, const std::string& state) {
        std::vector<std::string> all{SIM_BOOTLOADER, "--state", state};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    std::string _state;
    orvanta::test::ChildProcess _process;
};

// One item of a package description: its bytes are given or seeded.
struct ItemSpec {
    uint32_t flash = 0x08000000;
    uint32_t size = 64;
    uint32_t seed = 1;
    uint32_t word3 = 1;
    uint32_t word5 = 0;
};

struct PackageSpec {
    uint32_t hw_id = 0xAB01;
    uint32_t address = 0x30;
    std::string chip = "ORV-MCU";
    std::string version = "v1.1.0";
    uint32_t reserved = 0;
    std::vector<ItemSpec> items = {ItemSpec{}};
};

// The bytes the writer puts in an item made from a seed.
inline std::vector<uint8_t> seeded_bytes(const ItemSpec& item) {
    std::vector<uint8_t> out(item.size);
    for (uint32_t i = 0; i < item.size; ++i) {
        out[i] = static_cast<uint8_t>((item.seed * 131 + i * 7 + i / 256) & 0xFF);
    }
    return out;
}

inline nlohmann::json describe(const PackageSpec& spec) {
    nlohmann::json items = nlohmann::json::array();
    for (const ItemSpec& it : spec.items) {
        items.push_back({{"flash", it.flash}, {"size", it.size}, {"seed", it.seed}, {"word3", it.word3},
                         {"word5", it.word5}});
    }
    return {{"hw_id", spec.hw_id}, {"address", spec.address}, {"chip", spec.chip}, {"version", spec.version},
            {"reserved", spec.reserved}, {"items", items}};
}

// One package file to write, with damages such as "header-crc",
// "item-data=1" or "cut=100" (see write_ofw.py).
struct PackageJob {
    std::string path;
    PackageSpec spec;
    std::vector<std::string> damages;
};

// Writes every package with one start of the writer (starting it is what
// costs); fails the test when the writer fails.
inline void write_packages(const std::vector<PackageJob>& jobs) {
    nlohmann::json list = nlohmann::json::array();
    for (const PackageJob& job : jobs) {
        list.push_back({{"out", job.path}, {"package", describe(job.spec)}, {"damage", job.damages}});
    }
    int status = -1;
    run_for_output({PYTHON3, WRITE_OFW, "--batch", list.dump()}, status);
    ASSERT_EQ(status, 0) << "write_ofw.py failed";
}

inline void write_package(const std::string& path, const PackageSpec& spec,
                          const std::vector<std::string>& damages = {}) {
    write_packages({PackageJob{path, spec, damages}});
}

// The lines of a captured output.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Whether `wanted` appear among `lines` in this order (others may lie between).
inline ::testing::AssertionResult lines_in_order(const std::string& text, const std::vector<std::string>& wanted) {
    const std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    for (const std::string& w : wanted) {
        while (at < lines.size() && lines[at] != w) {
            ++at;
        }
        if (at == lines.size()) {
            return ::testing::AssertionFailure() << "missing line \"" << w << "\" (in order) in:\n" << text;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orvanta::firmware_tools::test
