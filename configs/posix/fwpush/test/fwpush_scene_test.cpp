// fwpush end to end on loopback, in a private network namespace that the
// test starts (the package server listens on port 80): fwpush_scene.sh runs
// the service against the fake configuration and package servers and a
// node's bus with the real configuration companion and a simulated device.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/help_check.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"

namespace orvanta {
namespace {

using firmware_tools::test::lines_in_order;
using firmware_tools::test::run_for_output;
using firmware_tools::test::SimBootloaderProcess;
using json = nlohmann::json;

std::vector<json> read_log(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        out.push_back(json::parse(line, nullptr, false));
    }
    return out;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool saw(const std::vector<json>& log, const std::string& method, const std::string& path) {
    for (const json& r : log) {
        if (r["method"] == method && r["path"] == path) {
            return true;
        }
    }
    return false;
}

class FwPushScene : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        int status = -1;
        run_for_output({"unshare", "--user", "--map-root-user", "--net", "true"}, status);
        if (status != 0) {
            GTEST_SKIP() << "no private network namespace can be made here (not root, user namespaces disabled)";
        }
        setenv("FWPUSH", FWPUSH, 1);
        setenv("NODE_BUS", NODE_BUS, 1);
        setenv("PYTHON3", PYTHON3, 1);
        setenv("FAKE_HTTP_SERVER", ORVANTA_FAKE_HTTP_SERVER, 1);
        setenv("WRITE_OFW", WRITE_OFW, 1);
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "ALL_PROXY", "NO_PROXY"}) {
            unsetenv(name);
        }
    }

    // The scene is given its directory relative to where it runs, as a user
    // typing the command would give it.
    int run_scene(const std::string& mode) {
        const std::filesystem::path work(dir);
        int status = -1;
        scene_out = run_for_output({"env", "-C", work.parent_path().string(), "unshare", "--user", "--map-root-user",
                                    "--net", "bash", FWPUSH_SCENE, work.filename().string(), mode},
                                   status);
        out = read_text(at("fwpush.out"));
        return status;
    }

    std::string scene_out;
    std::string out;
};

TEST_F(FwPushScene, ConfiguresInstallsAndFlashes) {
    ASSERT_EQ(run_scene("install"), 0) << scene_out << out;
    EXPECT_TRUE(lines_in_order(
        out, {"FwPushSvc: Found new device with address=0x30, hw_id=0x000000a1 and serial=DEV-0030. Version: v1.0.0",
              "FwPushSvc: No device to flash", "FwPushSvc: Starting device configuration with serial: SN-0001",
              "FwPushSvc: Configuration finished.", "FwPushSvc: Ornet config changed.",
              "FirmwareInstaller: Installing packages list with hash: h-0001 over ",
              "FirmwareInstaller: Successfully installed packages", "fwpush_core: OFW file loaded: " + at("fw/app.ofw"),
              "FwPushSvc: Start firmware update. Attempt: 0/3, devices number: 1",
              "FwPushSvc: Devices flashed successfully!"}));
    EXPECT_EQ(out.find("cfg-key-word"), std::string::npos) << "the key-file word is never printed";

    const std::vector<json> config = read_log(at("config-requests.log"));
    ASSERT_TRUE(saw(config, "GET", "/cfg/nodes/SN-0001/config"));
    EXPECT_TRUE(saw(config, "PUT", "/cfg/nodes/SN-0001/config/confirm/5a5a0000000000000000000000000001"));
    EXPECT_TRUE(saw(config, "PUT", "/cfg/nodes/SN-0001/connection/online"));
    for (const json& r : config) {
        EXPECT_EQ(r["headers"]["X-API-Key"], "cfg-key-word");
    }

    const std::vector<json> packages = read_log(at("package-requests.log"));
    ASSERT_TRUE(saw(packages, "GET", "/api/v1/firmware/update"));
    bool ready_report = false;
    for (const json& r : packages) {
        EXPECT_EQ(r["headers"]["X-API-Key"].get<std::string>().size(), 52u);
        EXPECT_EQ(r["headers"]["Host"], "127.0.0.9");
        if (r["method"] == "PUT") {
            EXPECT_EQ(r["path"], "/api/v1/firmware/update/status");
            ready_report = ready_report || r["body"] == "{\"error\":false,\"ready\":true}";
        }
    }
    EXPECT_TRUE(ready_report);

    // The device holds the package the installer brought.
    std::ifstream in(at("devices.json"));
    const json devices = json::parse(in, nullptr, false);
    ASSERT_TRUE(devices.is_array());
    const json& device = devices[0];
    EXPECT_EQ(device["version"], "v1.1.0");
    EXPECT_EQ(device["bootloader"], false);
    EXPECT_EQ(SimBootloaderProcess::flash_of(device, 0x08000000, 600),
              firmware_tools::test::seeded_bytes({0x08000000, 600, 1, 0, 0}));
    EXPECT_EQ(SimBootloaderProcess::flash_of(device, 0x08040000, 100),
              firmware_tools::test::seeded_bytes({0x08040000, 100, 2, 1, 0}));
    EXPECT_EQ(read_text(at("apt/args.txt")), "h-0001\norv-fw=1.1.0\n");
}

TEST_F(FwPushScene, UnsafePackageListIsNotInstalled) {
    ASSERT_EQ(run_scene("blank-name"), 0) << scene_out << out;
    EXPECT_TRUE(lines_in_order(out, {"FwPushSvc: Ornet config changed.",
                                     "FirmwareInstaller: ERROR: Failed to start installation process",
                                     "FwPushSvc: Installation finished with error"}));
    EXPECT_FALSE(std::ifstream(at("apt/args.txt")).good()) << "no script ran";
    bool error_report = false;
    for (const json& r : read_log(at("package-requests.log"))) {
        error_report = error_report || (r["method"] == "PUT" && r["body"] == "{\"error\":true,\"ready\":false}");
    }
    EXPECT_TRUE(error_report);
}

// SIGTERM while the service writes the APT sources list: the list's
// temporary goes with the service, the earlier list stays, and the signal
// ends the service as it would have.
TEST_F(FwPushScene, AStopRemovesTheSourcesListsTemporary) {
    ASSERT_EQ(run_scene("stop"), 0) << scene_out << out;
    EXPECT_TRUE(lines_in_order(out, {"FirmwareInstaller: Installing packages list with hash: h-0001 over "})) << out;
    EXPECT_EQ(read_text(at("stopped.txt")), std::to_string(128 + SIGTERM) + "\n");
    EXPECT_EQ(read_text(at("apt/sources.list")), "deb http://127.0.0.9/earlier stable main\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(at("apt"))) {
        if (entry.path().filename().string().rfind(".sources.list.", 0) == 0) {
            left.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// Run by hand, the scene and the node's bus say what they need: the scene
// the programs it is given in its environment (and refuses to start without
// one), the bus what it prints first and how a device is described.
TEST(FwPushSceneByHand, HelpSaysHowToRunIt) {
    EXPECT_EQ(orvanta::test::help_lacks({NODE_BUS}, {"Usage:", "prints \"port N\" first", "addr=N", "hw=N",
                                                   "version=vX.Y.Z"}),
              "");
    EXPECT_EQ(orvanta::test::help_lacks({"bash", FWPUSH_SCENE}, {"fwpush_scene.sh WORK", "FWPUSH", "NODE_BUS", "PYTHON3",
                                                       "FAKE_HTTP_SERVER", "WRITE_OFW"}),
              "");
    const orvanta::test::ScratchDir work;
    int status = -1;
    const std::string out =
        run_for_output({"env", "-u", "NODE_BUS", "FWPUSH=" + std::string(FWPUSH), "bash", FWPUSH_SCENE, work.path()},
                       status);
    EXPECT_EQ(status, 2) << out;
}

// The node's address is read whole: one beyond a byte is refused with its
// line and status 1, never cut to another node's.
TEST(FwPushSceneByHand, ANodeAddressBeyondAByteIsRefused) {
    const orvanta::test::ScratchDir work;
    for (const std::string node : {"0x121", "256", "-1", "21x"}) {
        SCOPED_TRACE(node);
        int status = -1;
        // Bounded: a bus that took the value would run until killed.
        const std::string out = run_for_output(
            orvanta::test::with_redirections({"timeout", "30", NODE_BUS, "-i", "udp://127.0.0.1:0:127.0.0.1:9/255",
                                              "--serial", "SN-0001", "--ornet-file", work.path() + "/ornet.txt",
                                              "--node", node},
                                             "2>&1"),
            status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "fwpush-node-bus: Argument '" + node +
                           "' of --node is not a device address, 0 to 255 (0x00 to 0xFF)\n");
    }
}

}  // namespace
}  // namespace orvanta
