/*
 * Turns camera description files and the instances file into factories and instances held by the
 * video manager. load_camera_descriptions walks a directory and passes each entry to
 * parse_camera_description, which checks sizes, rates and bitrates but keeps the "driver" node
 * unread. That node is interpreted later, when add_video_source_factories builds a factory for the
 * description's driver type. Factories have to be registered before add_camera_instances runs,
 * because the manager refuses an instance whose product id has no camera. Most errors go through
 * fatal(); create_video_source_factory can also report failure as a null pointer, which its caller
 * here turns into a fatal error.
 */
#include "orvanta/sensorbay_app/descriptions/camera_descriptions.h"

#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"
#include "orvanta/camera_manager/gst_video_source/gst_video_source.h"
#include "orvanta/file/file.h"
#include "orvanta/json/json.h"
#include "orvanta/sensorbay_app/descriptions/product_id.h"

namespace orvanta::sensorbay_app {

using json::fatal;
using json::parse_json_value;
using json::parse_json_value_opt;

// Filled by position, so the order must follow CameraInfo's members. `video` is the capture size
// already rounded to 8, not the downscaled stream: an image width of 1938 goes out beside a video
// width of 1936.
camera_manager::CameraInfo CameraDescription::camera_info() const {
    return camera_manager::CameraInfo{name, image_width, image_height, video, product_id};
}

// Both downscales must be nonzero, since they are divisors; parse_camera_description refuses 0
// before it calls this. 1920x1080 at 30 frames/s with downscales 3 and 2 gives 640x360 at 15.
camera_manager::VideoParams CameraDescription::stream_params() const {
    camera_manager::VideoParams stream;
    // The division comes first and the mask then clears the low three bits: 1920 / 7 is 274, which
    // becomes 272. A quotient below 8 ends as 0.
    stream.width = static_cast<uint16_t>((video.width / stream_image_downscale) & ~7u);
    stream.height = static_cast<uint16_t>((video.height / stream_image_downscale) & ~7u);
    // Integer division drops the fraction, so 25 / 2 gives 12, and a downscale above the rate
    // gives 0.
    stream.rate = static_cast<uint8_t>(video.rate / stream_fps_downscale);
    stream.format = stream_format;
    return stream;
}

// The result is keyed by product id, so later loops over it run in ascending id order whatever
// order the file system yields.
CameraDescriptions load_camera_descriptions(const std::string& cameras_directory) {
    namespace fs = std::filesystem;
    // The error_code overloads report file-system failures here instead of throwing, so they too
    // can end in a fatal line that names the directory.
    std::error_code error;
    if (!fs::exists(cameras_directory, error)) {
        fatal("Cameras directory \"{}\" does not exist", cameras_directory);
    }
    if (!fs::is_directory(cameras_directory, error)) {
        fatal("Cameras directory \"{}\" is not a directory", cameras_directory);
    }
    CameraDescriptions descriptions;
    // Every entry the walk yields, subdirectories included, is read as a
    // description; directory links are not followed.
    fs::recursive_directory_iterator it(cameras_directory, error);
    // A failed construction or increment also leaves the iterator at its end, so `error` is what
    // tells a broken walk from a finished one; it is tested again after the loop.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        CameraDescription description = parse_camera_description(json::load_json(path), path);
        // Copied out first: the duplicate message below needs the id when the description may
        // already have been moved from.
        const uint32_t product_id = description.product_id;
        // emplace does not replace an existing key, and its flag exposes the clash. "0201" and
        // "0x201" are the same key, printed in decimal as 513.
        if (!descriptions.emplace(product_id, std::move(description)).second) {
            fatal("Duplicate product id {}!", product_id);
        }
    }
    if (error) {
        fatal("Failed to read cameras directory \"{}\": {}", cameras_directory, error.message());
    }
    return descriptions;
}

// Keys are read in a fixed order and the first bad one ends the program, so a file with several
// mistakes shows one per run. An unknown driver type passes here and is refused when its factory
// is built.
CameraDescription parse_camera_description(const nlohmann::json& j, const std::string& file) {
    CameraDescription d;
    d.name = parse_json_value<std::string>(j, "name");
    spdlog::debug("Parsing camera \"{}\" description", d.name);
    d.product_id = parse_product_id(parse_json_value<std::string>(j, "product-id"), "product-id",
                                    file.empty() ? "camera " + d.name : file);
    d.image_width = parse_json_value<uint16_t>(j, "image-width");
    d.image_height = parse_json_value<uint16_t>(j, "image-height");
    d.driver_type = parse_json_value<std::string>(j, "driver-type");
    // The key is required for exactly "gst". For other driver types it is not looked at, so even a
    // value of the wrong type there is no error.
    d.gpu_memory = d.driver_type == "gst" ? parse_json_value<bool>(j, "gpu-memory") : false;
    // The image size must be read before this, as it is the default. The mask applies to given and
    // default values alike: 1283 becomes 1280, 1938 becomes 1936.
    d.video.width = static_cast<uint16_t>(parse_json_value_opt<uint16_t>(j, "video-width", d.image_width) & ~7u);
    d.video.height = static_cast<uint16_t>(parse_json_value_opt<uint16_t>(j, "video-height", d.image_height) & ~7u);
    d.video.rate = parse_json_value<uint8_t>(j, "rate");
    d.video.format = parse_json_value<std::string>(j, "format");
    // Checked before the lookup because operator[] on a const json object has no defined result
    // for an absent key.
    if (!j.contains("defaults")) {
        fatal("Missing defaults entry for camera {}", d.name);
    }
    const nlohmann::json& defaults = j["defaults"];
    d.stream_image_downscale = parse_json_value<uint8_t>(defaults, "stream-image-downscale");
    d.stream_fps_downscale = parse_json_value<uint8_t>(defaults, "stream-fps-downscale");
    d.stream_max_bitrate = parse_json_value<uint32_t>(defaults, "stream-max-bitrate");
    d.stream_min_bitrate = parse_json_value<uint32_t>(defaults, "stream-min-bitrate");
    d.writer_bitrate = parse_json_value<uint32_t>(defaults, "writer-bitrate");
    d.stream_format = parse_json_value<std::string>(defaults, "stream-format");
    // The stream's geometry divides by the downscales, and its bitrate
    // controller needs a minimum not above its maximum.
    if (d.stream_image_downscale == 0 || d.stream_fps_downscale == 0) {
        fatal("Wrong stream defaults for camera {}: a downscale of 0", d.name);
    }
    // A stream without pixels or frames cannot be built when the camera
    // starts; it is refused here, where its key can be named.
    const camera_manager::VideoParams stream = d.stream_params();
    if (stream.width == 0 || stream.height == 0) {
        fatal("Wrong stream defaults for camera {}: stream-image-downscale {} leaves a stream of {}x{} from {}x{}",
              d.name, d.stream_image_downscale, stream.width, stream.height, d.video.width, d.video.height);
    }
    // Reached when the frame downscale exceeds the rate, as 31 does for 30 frames/s, and also when
    // "rate" itself is 0.
    if (stream.rate == 0) {
        fatal("Wrong stream defaults for camera {}: stream-fps-downscale {} leaves a stream of 0 frames/s from rate {}",
              d.name, d.stream_fps_downscale, d.video.rate);
    }
    // Equal bitrates pass, which describes a stream of constant bitrate.
    if (d.stream_min_bitrate > d.stream_max_bitrate) {
        fatal("Wrong stream defaults for camera {}: stream-min-bitrate {} above stream-max-bitrate {}", d.name,
              d.stream_min_bitrate, d.stream_max_bitrate);
    }
    if (!j.contains("driver")) {
        fatal("Missing driver node");
    }
    // Copied, so the description does not depend on the parsed document. Its keys are checked when
    // the factory is built, not here.
    d.driver = j["driver"];
    return d;
}

namespace {

// Gives null when the correction profile cannot be read; a bad driver key or an unknown driver
// type ends the program instead.
std::unique_ptr<camera_manager::VideoSourceFactory> build_video_source_factory(const CameraDescription& d,
                                                                              const nlohmann::json& driver,
                                                                              const std::string& profiles_directory) {
    if (d.driver_type == "gst") {
        const bool force_fps = parse_json_value<bool>(driver, "force-fps");
        return std::make_unique<camera_manager::GstVideoSourceFactory>(d.camera_info(), force_fps, d.gpu_memory);
    }
    if (d.driver_type == "gxi") {
        const double zoom = parse_json_value_opt<double>(driver, "zoom", 1.0);
        const uint32_t max_exposure = parse_json_value_opt<uint32_t>(driver, "max-exp-time", 100000);
        // The one "gxi" key without a default: leaving it out ends the program, while the others
        // fall back to the values given beside them.
        const uint32_t shutter = parse_json_value<uint32_t>(driver, "shutter-time");
        const uint32_t depth = parse_json_value_opt<uint32_t>(driver, "depth", 8);
        const std::string profile = parse_json_value_opt<std::string>(driver, "profile", "");
        std::string profile_text;
        // Without a profile name no file is touched and the factory receives an empty text.
        if (!profile.empty()) {
            const std::string path = profiles_directory + "/" + profile;
            // Read whole as a file: a FIFO or a device is refused, not waited on.
            std::string why;
            if (!filesystem::read_regular_file(path.c_str(), profile_text, &why)) {
                spdlog::error("Error reading correction profile {} ({}) for camera {}: {}", profile, path, d.name,
                              why);
                return nullptr;
            }
        }
        // The camera takes the exposure limit in single precision.
        const double max_exposure_time = static_cast<double>(static_cast<float>(max_exposure));
        return std::make_unique<camera_manager::GalaxyVideoSourceFactory>(d.camera_info(), depth, max_exposure_time,
                                                                          std::move(profile_text), zoom, shutter);
    }
    // The comparison is exact, so "GST" ends here too. No return follows: the function relies on
    // fatal() not coming back.
    fatal("Unexpected driver type {} for camera {}", d.driver_type, d.name);
}

}  // namespace

// Turns a thrown exception into a logged line and null. A fatal() reached inside still ends the
// program directly.
std::unique_ptr<camera_manager::VideoSourceFactory> create_video_source_factory(
    const CameraDescription& description, const nlohmann::json& driver, const std::string& profiles_directory) {
    spdlog::debug("Creating video source factory for camera \"{}\"", description.name);
    try {
        return build_video_source_factory(description, driver, profiles_directory);
    } catch (const std::exception& e) {
        spdlog::error("Exception: {}", e.what());
        return nullptr;
    }
}

// The manager takes ownership of each factory and refuses a product id it already holds, so a
// second call with the same descriptions ends the program.
void add_video_source_factories(camera_manager::VideoManager& video_manager, const CameraDescriptions& descriptions,
                                const std::string& profiles_directory) {
    for (const auto& [product_id, description] : descriptions) {
        auto factory = create_video_source_factory(description, description.driver, profiles_directory);
        if (!factory) {
            fatal("Failed to create video source factory for camera {}", description.name);
        }
        if (!video_manager.add_video_source_factory(std::move(factory))) {
            fatal("Failed to add video source factory");
        }
    }
}

// Checks the form of the entries, not whether their cameras exist or repeat; that is left to the
// video manager. An empty array gives an empty list.
std::vector<CameraInstance> load_cameras_instances(const std::string& path) {
    spdlog::debug("Loading instances");
    const nlohmann::json instances = json::load_json(path);
    if (!instances.is_array()) {
        fatal("Wrong instances config format");
    }
    std::vector<CameraInstance> out;
    size_t index = 0;
    for (const nlohmann::json& entry : instances) {
        // Counted from 0, so a bad first element is reported as "entry 0".
        const std::string where = path + " entry " + std::to_string(index++);
        const uint32_t product_id =
            parse_product_id(parse_json_value<std::string>(entry, "product-id"), "product-id", where);
        const std::string type = parse_json_value<std::string>(entry, "type");
        std::string instance = parse_json_value<std::string>(entry, "instance");
        // Mapped after all three keys are read, so an entry with an unknown type and no "instance"
        // is reported for the absent key.
        const auto camera_type = camera_type_of(type);
        if (!camera_type) {
            fatal("Unexpected camera_type=\"{}\" in instances file for product_id=0x{:04X}", type, product_id);
        }
        spdlog::debug("Found instance \"{}\" for camera_type={}({}) product_id=0x{:04X}", instance, *camera_type, type,
                      product_id);
        out.push_back(CameraInstance{*camera_type, product_id, std::move(instance)});
    }
    return out;
}

// The whole file is read before the first instance is added, so a malformed later entry stops the
// program with none registered. Product ids need their factories registered by then.
void add_camera_instances(camera_manager::VideoManager& video_manager, const std::string& path) {
    spdlog::debug("Loading instances file: {}", path);
    // Bound as non-const so that the instance text can be moved out of the temporary list.
    for (CameraInstance& instance : load_cameras_instances(path)) {
        if (!video_manager.add_camera_instance(instance.camera_type, instance.product_id,
                                               std::move(instance.instance))) {
            fatal("Failed to add instance");
        }
    }
}

}  // namespace orvanta::sensorbay_app
