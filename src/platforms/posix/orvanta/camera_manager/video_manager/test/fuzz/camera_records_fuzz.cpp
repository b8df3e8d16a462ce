// Hands frames to a camera manager on its pipe from the video manager, as the
// vehicle's camera messages arrive there: each whole record in turn,
// take_photo and time_offset records read there, the others going on to the
// camera's service together. A photo request that reads is carried out with
// a source that gives a small picture, and the picture must land in the data
// directory.

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/camera_manager/video_manager/camera_manager.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "camera records: %s\n", what);
    abort();
}

class StillSource : public VideoSource {
public:
    StillSource() : VideoSource("fuzz", 3) {}
    void run() override {}
    void set_handler(VideoSourceHandler*) override {}
    int set_triggered_mode(bool) override { return 0; }
    std::unique_ptr<image::Image> take_photo(int64_t& timestamp_us) override {
        timestamp_us = 5'000'000;
        auto image = std::make_unique<image::Image>();
        image->set_format("RGB");
        memcpy(image->header.magic, "ORW1", 4);
        image->header.width = 2;
        image->header.height = 2;
        image->header.bit_depth = 8;
        image->allocate(2 * 2 * 3);
        image->header.data_size = 2 * 2 * 3;
        return image;
    }
    void pause_video() override {}
    void resume_video() override {}
};

// A pipe end that keeps what is sent on it.
class CapturePipe : public net_device::NetDevice {
public:
    CapturePipe() : NetDevice(255) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        sent.emplace_back(frame.data.data, frame.data.data + frame.data.len);
        return 0;
    }
    std::vector<std::vector<uint8_t>> sent;
};

class QuietService : public VideoConsumer {
public:
    QuietService() : VideoConsumer(std::make_unique<CapturePipe>(), "fuzz_service") {}
    void run() override {}
    bool is_active() const override { return false; }
    void on_frame(net_device::NetDevice&, const net_device::Frame&) override {}
};

// What the manager must make of a frame's records: the photo requests that
// read, and the records that go on to the services, in order.
struct Expected {
    std::vector<msgs::vorlan::take_photo> photos;
    std::vector<uint8_t> passed_on;
};

Expected expected_of(std::span<const uint8_t> bytes) {
    Expected out;
    size_t pos = 0;
    while (bytes.size() - pos >= msgcodec::HEADER_SIZE) {
        const uint8_t id = bytes[pos];
        const uint32_t size = msgcodec::load<uint32_t>(bytes.data() + pos + 1);
        if (size > bytes.size() - pos - msgcodec::HEADER_SIZE) {
            break;
        }
        const uint8_t* payload = bytes.data() + pos + msgcodec::HEADER_SIZE;
        if (id == msgs::vorlan::take_photo::ID) {
            msgs::vorlan::take_photo request;
            if (request.read_payload(payload, size)) {
                out.photos.push_back(request);
            }
        } else if (id != msgs::vorlan::time_offset::ID) {
            out.passed_on.insert(out.passed_on.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(pos + msgcodec::HEADER_SIZE + size));
        }
        pos += msgcodec::HEADER_SIZE + size;
    }
    return out;
}

// The names of the files under `directory`.
std::vector<std::string> files_under(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

void clear_directory(const std::string& directory) {
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::string data_directory = fuzz::scratch_directory() + "/data";
    clear_directory(data_directory);

    auto manager_pipe = std::make_unique<CapturePipe>();
    CapturePipe* upward = manager_pipe.get();
    auto service_pipe = std::make_unique<CapturePipe>();
    CapturePipe* downward = service_pipe.get();
    auto logger = std::make_shared<spdlog::logger>("camera_records", std::make_shared<spdlog::sinks::null_sink_mt>());
    CameraManager manager(std::make_unique<StillSource>(), std::move(manager_pipe), data_directory, std::move(logger),
                          0);
    if (!manager.add_service(std::make_unique<QuietService>(), std::move(service_pipe))) {
        fail("the service was refused");
    }
    size_t photos = 0;
    while (!in.empty()) {
        const bool from_service = in.take<uint8_t>() % 8 == 0;
        const std::vector<uint8_t> bytes = [&] {
            const std::span<const uint8_t> s = in.take_sized_bytes(600);
            return std::vector<uint8_t>(s.begin(), s.end());
        }();
        const net_device::Frame frame{in.take<uint8_t>(), 0, 255, ConstSlice<uint8_t>{bytes.data(), bytes.size()}};
        const size_t down_before = downward->sent.size();
        const size_t up_before = upward->sent.size();
        if (from_service) {
            manager.on_frame(*downward, frame);
            if (upward->sent.size() != up_before + 1 || upward->sent.back() != bytes) {
                fail("a service's frame did not go up unchanged");
            }
            continue;
        }
        manager.on_frame(*upward, frame);
        // Whole records other than the manager's own go on to the service.
        const Expected want = expected_of(bytes);
        const bool passed_on = downward->sent.size() != down_before;
        if (passed_on != !want.passed_on.empty() || (passed_on && downward->sent.back() != want.passed_on)) {
            fail("a record was kept that is the service's, or passed on that is the manager's");
        }
        // No photo thread runs here: the requests that read are carried out
        // as it would, one at a time.
        for (const msgs::vorlan::take_photo& request : want.photos) {
            if (photos >= 4) {
                break;
            }
            ++photos;
            // One photo at a time: a request repeated within a millisecond
            // rightly replaces the photo of the same number.
            clear_directory(data_directory);
            char id[16];
            snprintf(id, sizeof(id), "%05u.", request.photo_id);
            if (manager.take_photo(request) != 0) {
                fail("a photo request that reads was not carried out");
            }
            const std::vector<std::string> after = files_under(data_directory);
            if (after.size() != 1 || after[0].rfind(id, 0) != 0 || !after[0].ends_with(".oraw")) {
                fail("a photo request that reads did not leave its picture under its number");
            }
        }
    }
    return 0;
}
