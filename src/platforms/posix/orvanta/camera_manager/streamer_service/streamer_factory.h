#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/streamer/streamer.h"
#include "orvanta/camera_manager/video_stabilizer/video_stabilizer.h"
#include "orvanta/camera_manager/video_writer/video_writer.h"

namespace orvanta::camera_manager {

// Builds a camera's streaming service "VideoStreamer" when the video manager
// launches the camera: the encoder pipeline with its streamer and bitrate
// controller, the WebM recording pipeline with its writer and, for the
// gimbal camera, the stabiliser. Encoders are chosen by element name from a
// table, never replaced by another.
class StreamerFactory : public VideoConsumerFactory {
public:
    struct EncoderParams {
        std::string rate_control_property;
        int rate_control_value;
        int video_format;
        std::function<std::unique_ptr<VideoEncoderObject>(GstElement*)> maker;
    };

    // What the pools of a streamer hold over the 15 s a frame is kept.
    static constexpr uint32_t MAX_STREAM_RATE = 68;
    static constexpr uint32_t MAX_STREAM_BITRATE = 24000000;

    StreamerFactory(uint8_t camera_type, uint32_t product_id, bool statistics, double random_drop_probability,
                    const BitrateController::Config& config, std::string data_directory, bool machine_vision_driver,
                    bool gpu_memory, VideoParams stream_params, uint32_t writer_bitrate, std::string encoder_type,
                    bool debug_mode);

    // The camera's streaming service. When its stream or recording cannot
    // be built, a service that streams and records nothing but reports so to
    // the vehicle (after an error line with the reason); null only when not
    // even its logger can be made. Runs on the video manager's (main) thread.
    std::unique_ptr<VideoConsumer> create_video_service(std::unique_ptr<net_device::NetDevice>&& pipe,
                                                        const CameraInfo& camera) override;
    // As the service made will answer: with a configuration the streamer
    // cannot serve, or an encoder that is not in the table or not installed,
    // it streams and records nothing.
    bool refuses(const msgs::vorlan::camera_state& state) const override;

    // The streamer keeps its frames for the gate by `clock` (default
    // time_us).
    std::unique_ptr<Streamer> create_streamer(GMainLoop* loop, const std::string& prefix,
                                              std::shared_ptr<spdlog::logger> logger, const VideoParams& camera_video,
                                              int cropped_width, int cropped_height,
                                              Streamer::Clock clock = nullptr);
    std::unique_ptr<VideoWriter> create_writer(GMainLoop* loop, const std::string& prefix,
                                               std::shared_ptr<spdlog::logger> logger,
                                               const VideoParams& camera_video);
    // The encoder element of the factory's type under the given name, set to
    // constant bitrate; stores the row's video format.
    std::unique_ptr<VideoEncoderObject> create_video_encoder(std::string_view element_name);
    // Null, after one warning, for a pixel format the stabiliser cannot take.
    std::unique_ptr<VideoStabilizer> create_stabilizer(std::shared_ptr<spdlog::logger> logger,
                                                       const CameraInfo& camera);

    // The element, or null: its service is not made, and the program and the
    // camera's other services go on.
    static GstElement* create_gst_element(std::string_view factory, std::string_view name);
    // A pipeline (its floating reference sunk), or null.
    static GstElement* create_pipeline(std::string_view name);
    // The element factory; when missing and required, an error line.
    static GstElementFactory* find_factory(std::string_view name, bool required);
    // Releases elements that no bin has taken.
    static void unref_elements(std::vector<GstElement*>&& elements);

    uint8_t video_format() const { return _video_format; }
    const VideoParams& stream_params() const { return _stream_params; }
    const BitrateController::Config& bitrate_config() const { return _config; }
    uint32_t writer_bitrate() const { return _writer_bitrate; }
    const std::string& encoder_type() const { return _encoder_type; }

private:
    // Why the camera cannot be served: its error line and the reason its
    // service gives.
    struct Refusal {
        std::string line;
        std::string reason;
    };
    std::optional<Refusal> refused_configuration(const std::string& camera_name) const;

    // The encoder element made by create_video_encoder, for the streamer's
    // element list.
    GstElement* _last_encoder = nullptr;

    double _random_drop_probability;
    BitrateController::Config _config;
    std::string _data_directory;
    bool _machine_vision_driver;
    bool _gpu_memory;
    VideoParams _stream_params;
    uint32_t _writer_bitrate;
    uint8_t _video_format = 0;
    std::string _encoder_type;
    std::map<std::string, EncoderParams> _encoder_params_map;
    // The control blocks sealed by every streamer of this camera: never
    // reset, not even when the camera is launched again.
    std::shared_ptr<ControlCounter> _control_counter = std::make_shared<ControlCounter>(0);
    // Why the last stream or recording could not be built.
    std::string _failure;
};

}  // namespace orvanta::camera_manager
