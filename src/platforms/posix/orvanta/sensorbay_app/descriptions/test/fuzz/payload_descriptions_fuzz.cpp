// Reads the input as the payload manager's description files: camera
// descriptions (one to three files, one of them in a subdirectory) with a
// correction profile and the video source factories built from them, the
// instances file, or lidar descriptions (one to three files). The first byte
// chooses; every file is a run of the input.
//
// The camera and instances readers end the program on a bad file by design,
// after their critical line. Here that line throws instead (the default
// logger's sink does), so that the refusal ends the reading of one input and
// not the fuzzer; the lidar reader refuses without ending and logs nowhere.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/sensorbay_app/descriptions/camera_descriptions.h"
#include "orvanta/sensorbay_app/descriptions/lidar_descriptions.h"

namespace {

using namespace orvanta;
using namespace orvanta::sensorbay_app;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "payload descriptions: %s\n", what);
    abort();
}

// What a fatal configuration error throws here instead of ending the process.
struct Refused {};

class RefusingSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::critical) {
            throw Refused{};  // not a std::exception: the logger lets it through
        }
    }
    void flush_() override {}
};

std::shared_ptr<spdlog::logger> refusing;
std::shared_ptr<spdlog::logger> silent;

std::string at(const std::string& name) { return fuzz::scratch_directory() + "/" + name; }

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string relative = path.substr(fuzz::scratch_directory().size() + 1);
    (void)fuzz::write_scratch_file(relative, bytes);
}

void read_cameras(fuzz::FuzzInput& in) {
    const int files = in.take<uint8_t>() % 3 + 1;
    for (int i = 0; i < files; ++i) {
        write_file(at(i == 2 ? "registry/cameras/more/2.json" : "registry/cameras/" + std::to_string(i) + ".json"),
                   in.take_sized_bytes(2048));
    }
    write_file(at("registry/camera-profiles/profile.json"), in.take_sized_bytes(512));
    spdlog::set_default_logger(refusing);
    try {
        const CameraDescriptions descriptions = load_camera_descriptions(at("registry/cameras"));
        for (const auto& [product_id, description] : descriptions) {
            if (description.product_id != product_id) {
                fail("a description filed under another product id");
            }
            const camera_manager::VideoParams stream = description.stream_params();
            if (stream.width == 0 || stream.height == 0 || stream.rate == 0 ||
                description.stream_min_bitrate > description.stream_max_bitrate) {
                fail("a stream the reader should have refused");
            }
            (void)create_video_source_factory(description, description.driver, at("registry/camera-profiles"));
        }
    } catch (const Refused&) {
    }
}

void read_instances(fuzz::FuzzInput& in) {
    write_file(at("configs/sensorbay-instances.json"), in.take_rest());
    spdlog::set_default_logger(refusing);
    try {
        for (const CameraInstance& instance : load_cameras_instances(at("configs/sensorbay-instances.json"))) {
            if (instance.camera_type > 2) {
                fail("an instance of a camera type that does not exist");
            }
        }
    } catch (const Refused&) {
    }
}

void read_lidars(fuzz::FuzzInput& in) {
    const int files = in.take<uint8_t>() % 3 + 1;
    for (int i = 0; i < files; ++i) {
        write_file(at(i == 2 ? "registry/lidars/more/2.json" : "registry/lidars/" + std::to_string(i) + ".json"),
                   in.take_sized_bytes(1024));
    }
    spdlog::set_default_logger(silent);
    const auto descriptions = load_lidar_descriptions(at("registry/lidars"));
    if (descriptions && descriptions->size() > static_cast<size_t>(files)) {
        fail("more lidar descriptions than files");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    refusing = std::make_shared<spdlog::logger>("refusing", std::make_shared<RefusingSink>());
    refusing->set_level(spdlog::level::critical);
    refusing->set_error_handler([](const std::string&) {});
    silent = std::make_shared<spdlog::logger>("silent");
    silent->set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* dir : {"registry", "configs"}) {
        std::filesystem::remove_all(at(dir));
    }
    fuzz::FuzzInput in(data, size);
    switch (in.take<uint8_t>() % 3) {
        case 0:
            read_cameras(in);
            break;
        case 1:
            read_instances(in);
            break;
        default:
            read_lidars(in);
            break;
    }
    return 0;
}
