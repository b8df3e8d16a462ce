/*
 * Builds the video service of one camera: a live stream pipeline and a recording pipeline, both
 * using the encoder type chosen at construction. create_video_service first checks the
 * configuration, then builds the stabilizer, the stream and the recording in that order, and hands
 * them to a StreamerService. When a step fails, the reason travels through _failure to an
 * UnavailableStreamerService that answers in its place. Both pipelines get their encoder from
 * create_video_encoder, which leaves the raw element in _last_encoder and its format in
 * _video_format for the caller to pick up before the next call.
 */
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"

#include <exception>

#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/streamer_service/encoder_objects.h"
#include "orvanta/camera_manager/streamer_service/streamer_service.h"
#include "orvanta/camera_manager/streamer_service/unavailable_service.h"
#include "orvanta/msgs/video_format.h"

namespace orvanta::camera_manager {

namespace {

spdlog::logger& default_log() { return *spdlog::default_logger_raw(); }

// Releases a pipeline that will not be used, its elements with it: those the
// bin took go with the bin, the others alone.
void release_pipeline(GstElement* pipeline, std::vector<GstElement*>& elements) {
    // Parents are read before the pipeline is released: dropping the pipeline can free the
    // elements inside it, and looking at them afterwards would touch freed memory.
    std::vector<GstElement*> loose;
    for (GstElement* e : elements) {
        if (e != nullptr && GST_OBJECT_PARENT(e) == nullptr) {
            loose.push_back(e);
        }
    }
    StreamerFactory::unref_elements(std::move(loose));
    elements.clear();
    if (pipeline != nullptr) {
        gst_object_unref(pipeline);
    }
}

// Caps of the stream's appsrc: the camera's format at the given size, the
// stream's rate, square pixels; GPU memory as a caps feature.
GstCaps* source_caps(int width, int height, int rate, const std::string& format, bool gpu,
                     spdlog::logger& logger) {
    // The caller owns the returned caps and must unref them; null means they could not be made,
    // and nothing is left to release.
    GstCaps* caps = gst::create_caps(width, height, rate, format, "video/x-raw");
    if (caps == nullptr) {
        return nullptr;
    }
    gst_caps_set_simple(caps, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    if (gpu) {
        gst::add_features_to_caps(caps, {"memory:NVMM"});
        logger.debug("Create appsrc using GPU memory buffers");
    }
    return caps;
}

// A new element, listed for its pipeline; null, listing nothing, when its
// factory is not installed.
GstElement* add_element(std::vector<GstElement*>& elements, const char* factory, const std::string& name) {
    GstElement* element = StreamerFactory::create_gst_element(factory, name);
    if (element != nullptr) {
        elements.push_back(element);
    }
    return element;
}

// The lookup returns a reference, which is dropped here because only the answer is wanted. A
// missing factory logs nothing, as absence is an ordinary result for the callers.
bool has_factory(std::string_view name) {
    GstElementFactory* factory = StreamerFactory::find_factory(name, false);
    if (factory == nullptr) {
        return false;
    }
    gst_object_unref(factory);
    return true;
}

}  // namespace

// Fills the table that maps an encoder's factory name to its rate control property, the value to
// give it, the video format it produces and the maker of its bitrate wrapper. The configured
// encoder type is not checked here: an unknown name shows up later, in refuses or
// create_video_encoder. A new encoder needs a row here and a wrapper that knows its bitrate unit.
StreamerFactory::StreamerFactory(uint8_t camera_type, uint32_t product_id, bool statistics,
                                 double random_drop_probability, const BitrateController::Config& config,
                                 std::string data_directory, bool machine_vision_driver, bool gpu_memory,
                                 VideoParams stream_params, uint32_t writer_bitrate, std::string encoder_type,
                                 bool debug_mode)
    : VideoConsumerFactory(camera_type, product_id, "VideoStreamer", debug_mode, statistics),
      _random_drop_probability(random_drop_probability),
      _config(config),
      _data_directory(std::move(data_directory)),
      _machine_vision_driver(machine_vision_driver),
      _gpu_memory(gpu_memory),
      _stream_params(std::move(stream_params)),
      _writer_bitrate(writer_bitrate),
      _encoder_type(std::move(encoder_type)) {
    // Both omx encoders take their bitrate through the same property and unit, so they share one
    // maker and differ in the format recorded in their row.
    const auto omx = [](GstElement* e) -> std::unique_ptr<VideoEncoderObject> {
        return std::make_unique<OmxVPxEncoder>(e);
    };
    _encoder_params_map["omxvp9enc"] = {"control-rate", 2, msgs::video::VIDEO_FORMAT_VP9, omx};
    _encoder_params_map["omxvp8enc"] = {"control-rate", 2, msgs::video::VIDEO_FORMAT_VP8, omx};
    _encoder_params_map["vaapivp8enc"] = {"rate-control", 2, msgs::video::VIDEO_FORMAT_VP8,
                                          [](GstElement* e) -> std::unique_ptr<VideoEncoderObject> {
                                              return std::make_unique<VaapiVP8Encoder>(e);
                                          }};
    _encoder_params_map["vp8enc"] = {"end-usage", 1, msgs::video::VIDEO_FORMAT_VP8,
                                     [](GstElement* e) -> std::unique_ptr<VideoEncoderObject> {
                                         return std::make_unique<VPxEncoder>(e);
                                     }};
}

// Returns null just when the camera's logger cannot be made; pipe has not been moved from by then
// and stays with the caller. Later failures give an UnavailableStreamerService instead, which
// takes the pipe over.
std::unique_ptr<VideoConsumer> StreamerFactory::create_video_service(std::unique_ptr<net_device::NetDevice>&& pipe,
                                                                     const CameraInfo& camera) {
    spdlog::logger& log = default_log();
    const uint8_t type = _camera_type;
    const std::string prefix = get_camera_prefix(camera.name, type);
    const std::string task_name = gst::get_element_name("streamer-task", prefix);
    log.debug("Creating video service \"{}\"", task_name);
    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = make_camera_logger(task_name);
        logger->set_pattern("%+");
    } catch (const std::exception& e) {
        log.error("Allocation error: {}", e.what());
        return nullptr;
    }
    // A camera that cannot stream or record still answers for its service:
    // its state reports tell the vehicle, and every state that asks for a
    // stream or a recording is refused with the reason.
    const auto unavailable = [&](const std::string& reason) -> std::unique_ptr<VideoConsumer> {
        // This moves pipe away, so it can run once per call; that is why each use returns its
        // result at once.
        logger->error("Camera {} streams and records nothing: {}", camera.name, reason);
        return std::make_unique<UnavailableStreamerService>(std::move(pipe), task_name, camera.name, reason, logger);
    };
    // Configurations the streamer cannot serve: refused here, rather than
    // failing deep into a stream.
    if (const std::optional<Refusal> refused = refused_configuration(camera.name)) {
        log.error("{}", refused->line);
        return unavailable(refused->reason);
    }

    // The loop is owned here until the StreamerService receives it, so each failure between the
    // two has to unref it.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Cleared so that a reason left by an earlier call is not reported for this camera.
    _failure.clear();
    std::unique_ptr<VideoStabilizer> stabilizer;
    // Zero stands for no stabilizer window; create_streamer then uses the camera's full size.
    int cropped_width = 0;
    int cropped_height = 0;
    if (type == CAMERA_TYPE_GIMBAL) {
        stabilizer = create_stabilizer(logger, camera);
        if (stabilizer) {
            stabilizer->get_cropped_frame_size(cropped_width, cropped_height);
        }
    }
    std::unique_ptr<Streamer> streamer =
        create_streamer(loop, prefix, logger, camera.video, cropped_width, cropped_height);
    if (!streamer) {
        logger->error("Failed to create video streamer");
        g_main_loop_unref(loop);
        return unavailable(_failure.empty() ? "its stream could not be built" : _failure);
    }
    // Comes after the stream, whose encoder has already been taken from _last_encoder; this call
    // overwrites that field.
    std::unique_ptr<VideoWriter> writer = create_writer(loop, prefix, logger, camera.video);
    if (!writer) {
        logger->error("Failed to create video writer");
        // The streamer was given the loop, so it is destroyed before the loop's reference is
        // dropped.
        streamer.reset();
        g_main_loop_unref(loop);
        return unavailable(_failure.empty() ? "its recording could not be built" : _failure);
    }
    return std::make_unique<StreamerService>(loop, std::move(streamer), std::move(writer), std::move(stabilizer),
                                             std::move(pipe), task_name, logger);
}

// Returns the first reason found, as a full line for the log and a short phrase for the service's
// reports; nullopt means the configuration can be served. It builds nothing and changes no state,
// so refuses can ask the same question in advance.
std::optional<StreamerFactory::Refusal> StreamerFactory::refused_configuration(const std::string& camera_name) const {
    // This also protects create_streamer, which divides the camera's rate by the stream's.
    if (_stream_params.rate == 0) {
        return Refusal{fmt::format("Stream frame rate of 0 for camera {} is not supported", camera_name),
                       "a stream frame rate of 0"};
    }
    // The limits themselves are accepted; only values above them are refused.
    if (_stream_params.rate > MAX_STREAM_RATE || _config.bitrate_max > MAX_STREAM_BITRATE) {
        return Refusal{fmt::format("A stream of {} frames/s at up to {} bit/s is beyond what the streamer holds ({} "
                                   "frames/s, {} bit/s)",
                                   _stream_params.rate, _config.bitrate_max, MAX_STREAM_RATE, MAX_STREAM_BITRATE),
                       "a stream beyond what the streamer holds"};
    }
    // Frames in GPU memory can only go through the nvvidconv branch of create_streamer. Without
    // that element they would reach videoscale and videoconvert behind caps that ask for system
    // memory.
    if (_gpu_memory && !_machine_vision_driver && !has_factory("nvvidconv")) {
        return Refusal{fmt::format("GPU memory for camera {} needs the nvvidconv element, which is missing", camera_name),
                       "the nvvidconv element is missing"};
    }
    return std::nullopt;
}

// Predicts, without building anything, whether the service would turn this state down. It has to
// stay in step with the checks in create_video_service and create_video_encoder, or the prediction
// and the service would disagree. The empty camera name is harmless, since it only goes into a log
// line that is dropped here.
bool StreamerFactory::refuses(const msgs::vorlan::camera_state& state) const {
    // What create_video_service will find before it builds anything: a
    // configuration it refuses, an encoder the table lacks or this machine
    // does not have; the service it makes then streams and records nothing.
    const bool unavailable = refused_configuration("").has_value() || _encoder_params_map.count(_encoder_type) == 0 ||
                             !has_factory(_encoder_type);
    if (unavailable) {
        // An unavailable service can still accept a state that asks for neither stream nor
        // recording.
        return state.stream_enabled != 0 || state.write_enabled != 0;
    }
    // The writer records without a flight in debug mode.
    return StreamerService::refuses_state(state, _debug_mode);
}

// Builds the chain appsrc, queue, scaling and conversion as needed, encoder, appsink, then wraps
// it in a Streamer. The stream's rate must not be zero, which create_video_service has checked.
// Null means failure, with the reason in _failure.
std::unique_ptr<Streamer> StreamerFactory::create_streamer(GMainLoop* loop, const std::string& prefix,
                                                           std::shared_ptr<spdlog::logger> logger,
                                                           const VideoParams& camera_video, int cropped_width,
                                                           int cropped_height, Streamer::Clock clock) {
    const auto name = [&](const char* base) { return gst::get_element_name(base, prefix); };
    const VideoParams& stream = _stream_params;
    const bool gpu = _gpu_memory && !_machine_vision_driver;

    // Serves two ends: its order is the order in which the elements are linked, and on failure it
    // tells release_pipeline what to free. An element must therefore be listed as soon as it
    // exists, in its place in the chain.
    std::vector<GstElement*> elements;
    GstCaps* full = nullptr;
    GstCaps* cropped = nullptr;
    GstElement* pipeline = create_pipeline(name("streaming-pipeline"));
    // Captures by reference, so it releases whatever exists at the moment of failure. A reason
    // already in _failure is kept: create_video_encoder names the missing encoder, which says more
    // than the general line passed here.
    const auto fail = [&](const std::string& line) -> std::unique_ptr<Streamer> {
        logger->error("{}", line);
        if (_failure.empty()) {
            _failure = line;
        }
        release_pipeline(pipeline, elements);
        if (full != nullptr) {
            gst_caps_unref(full);
        }
        if (cropped != nullptr) {
            gst_caps_unref(cropped);
        }
        return nullptr;
    };
    if (pipeline == nullptr) {
        return fail("Failed to create the stream's pipeline");
    }
    // Checked before any element is made, because without a working bus the pipeline's errors and
    // end of stream would go unheard.
    if (!gst::pipeline_bus_usable(pipeline)) {
        return fail("The stream's pipeline cannot deliver its messages (no file descriptor left?)");
    }
    gst::guard_streaming_threads(pipeline);
    const auto add = [&](const char* factory, const char* base) { return add_element(elements, factory, name(base)); };
    GstElement* appsrc = add("appsrc", "stream-src");
    if (appsrc == nullptr) {
        return fail("Failed to create " + name("stream-src") + " element");
    }
    // A max-bytes of 0 removes the appsrc's own size limit; the leaky queue behind it does the
    // bounding.
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", static_cast<guint64>(0), nullptr);
    full = source_caps(camera_video.width, camera_video.height, stream.rate, camera_video.format, gpu, *logger);
    // No stabilizer window, so the cropped caps equal the full ones and no scaling is called for
    // on its account.
    if (cropped_width < 1 || cropped_height < 1) {
        cropped_width = camera_video.width;
        cropped_height = camera_video.height;
    }
    logger->debug("Prepared {}x{} stabilized resolution for pipeline", cropped_width, cropped_height);
    cropped = source_caps(cropped_width, cropped_height, stream.rate, camera_video.format, gpu, *logger);
    if (full == nullptr || cropped == nullptr) {
        return fail("Failed to create the stream's caps");
    }
    // The appsrc starts with the full size and takes its own reference; full and cropped both go
    // on to the Streamer below.
    g_object_set(appsrc, "caps", full, nullptr);

    GstElement* queue = add("queue", "stream-input-queue");
    if (queue == nullptr) {
        return fail("Failed to create " + name("stream-input-queue") + " element");
    }
    // Being leaky, the queue drops frames instead of blocking the source once it holds three, so a
    // slow encoder costs frames and not growing delay.
    g_object_set(queue, "leaky", 2, "max-size-buffers", 3u, "flush-on-eos", TRUE, nullptr);

    // The system memory path. A GPU memory setup without nvvidconv has been refused by
    // refused_configuration, so frames here are in system memory.
    if (_machine_vision_driver || !has_factory("nvvidconv")) {
        // The stabiliser's window is scaled back to the stream's size, so the
        // encoder gets one size whether stabilisation is on or off.
        const bool cropped_differs = cropped_width != camera_video.width || cropped_height != camera_video.height;
        // With a 1280x720 camera and stream and a 1152x648 window, the first two tests are false
        // but cropped_differs is true, so the scaler is still added. When all three sizes agree,
        // it is left out.
        if (camera_video.width != stream.width || camera_video.height != stream.height || cropped_differs) {
            logger->debug("{}: creating videoscale for camera {} between {}x{} and {}x{} scales", _name, _camera_type,
                          camera_video.width, camera_video.height, stream.width, stream.height);
            if (add("videoscale", "stream-videoscale") == nullptr) {
                return fail("Failed to create " + name("stream-videoscale") + " element");
            }
            // Fixes the scaler's output size. It keeps the camera's format, because the format
            // change, if any, is made by the next element.
            GstElement* filter = gst::create_capsfilter(name("stream-scale-capsfilter"), stream.width, stream.height,
                                                        stream.rate, camera_video.format, {}, "video/x-raw");
            if (filter == nullptr) {
                return fail("Failed to create the stream's scale capsfilter");
            }
            elements.push_back(filter);
        }
        // Conversion comes after scaling, so its filter already states the stream's size. With
        // equal formats neither element is added.
        if (camera_video.format != stream.format) {
            logger->debug("Creating videoconvert for camera {} between {} and {} formats", _camera_type,
                          camera_video.format, stream.format);
            if (add("videoconvert", "stream-videoconvert") == nullptr) {
                return fail("Failed to create " + name("stream-videoconvert") + " element");
            }
            GstElement* filter = gst::create_capsfilter(name("stream-videoconvert-capsfilter"), stream.width,
                                                        stream.height, stream.rate, stream.format, {}, "video/x-raw");
            if (filter == nullptr) {
                return fail("Failed to create the stream's conversion capsfilter");
            }
            elements.push_back(filter);
        }
    } else {
        logger->debug("Create nvvidconv");
        if (add("nvvidconv", "stream-to-encoder-converter") == nullptr) {
            return fail("Failed to create " + name("stream-to-encoder-converter") + " element");
        }
        // One element does both scaling and conversion here. Its output is asked for in NVMM
        // memory even when the frames come in from system memory, so the encoder must accept that
        // memory.
        GstElement* filter = gst::create_capsfilter(name("stream-to-encoder-capsfilter"), stream.width, stream.height,
                                                    stream.rate, stream.format, {"memory:NVMM"}, "video/x-raw");
        if (filter == nullptr) {
            return fail("Failed to create the stream's converter capsfilter");
        }
        elements.push_back(filter);
    }

    std::shared_ptr<VideoEncoderObject> encoder = create_video_encoder(name("stream-encoder"));
    if (!encoder) {
        return fail("Failed to create video encoder for streamer");
    }
    // The encoder belongs to no list until this line, so nothing that can fail may be put between
    // its creation and here, or it would leak.
    elements.push_back(_last_encoder);
    GstElement* appsink = add("appsink", "stream-appsink");
    if (appsink == nullptr) {
        return fail("Failed to create " + name("stream-appsink") + " element");
    }
    // At most one encoded sample waits: a newer one replaces it when the reader is late. With sync
    // off, samples are passed on as soon as they are encoded instead of at their clock time.
    g_object_set(appsink, "wait-on-eos", TRUE, "max-buffers", 1u, "drop", TRUE, "emit-signals", TRUE, "async", TRUE,
                 "sync", FALSE, nullptr);

    if (!gst::link_pipeline(pipeline, elements).success) {
        return fail("Failed to link pipeline");
    }

    logger->info(
        "Initializing bitrate controller with the following coefficients:\n\trointrip_min_i={}\n\trointrip_max_i={}"
        "\n\tk_inc={}\n\tk_dec={}\n\tk_missing={}\n\tbitrate_min={}\n\tbitrate_max={}",
        _config.roundtrip_min_i, _config.roundtrip_max_i, _config.k_inc, _config.k_dec, _config.k_missing,
        _config.bitrate_min, _config.bitrate_max);
    // The controller shares the encoder's wrapper and steers the stream's bitrate through it,
    // within the limits of _config.
    auto controller = std::make_unique<BitrateController>(encoder, _config);
    // A 30 frames/s camera with a stream of 10 gives 3; one of 25 gives 2, as the fraction is
    // dropped.
    const uint32_t decimation = camera_video.rate / stream.rate;
    // _video_format is valid here because create_video_encoder has run. From this point fail must
    // not be used: the elements and the logger have been moved into the Streamer, which also holds
    // the pipeline and the caps.
    auto streamer = std::make_unique<Streamer>(
        loop, pipeline, appsrc, appsink, std::move(elements), full, cropped, std::move(controller),
        static_cast<msgs::video::VideoFormat>(_video_format), _camera_type, decimation, _statistics,
        _random_drop_probability, _data_directory, std::move(logger), std::move(clock));
    // A gate that runs through a relaunch of the camera sees the control
    // sequence go on rising.
    streamer->share_control_counter(_control_counter);
    // Its socket's line is logged already.
    if (!streamer->usable()) {
        _failure = "its stream has no socket";
        return nullptr;
    }
    return streamer;
}

// Builds the chain appsrc, queue, videoconvert, encoder, webmmux, filesink at the camera's own
// size, with no scaling. The loop is not used. Null means failure, with the reason in _failure.
std::unique_ptr<VideoWriter> StreamerFactory::create_writer(GMainLoop*, const std::string& prefix,
                                                            std::shared_ptr<spdlog::logger> logger,
                                                            const VideoParams& camera_video) {
    const auto name = [&](const char* base) { return gst::get_element_name(base, prefix); };
    std::vector<GstElement*> elements;
    GstElement* pipeline = create_pipeline(name("writer"));
    // Works like the one in create_streamer but knows nothing of the caps, which are released by
    // hand below.
    const auto fail = [&](const std::string& line) -> std::unique_ptr<VideoWriter> {
        logger->error("{}", line);
        if (_failure.empty()) {
            _failure = line;
        }
        release_pipeline(pipeline, elements);
        return nullptr;
    };
    if (pipeline == nullptr) {
        return fail("Failed to create gst pipeline!");
    }
    if (!gst::pipeline_bus_usable(pipeline)) {
        return fail("The recording's pipeline cannot deliver its messages (no file descriptor left?)");
    }
    gst::guard_streaming_threads(pipeline);
    const auto add = [&](const char* factory, const char* base) { return add_element(elements, factory, name(base)); };
    GstElement* appsrc = add("appsrc", "storage-appsrc");
    if (appsrc == nullptr) {
        return fail("Failed to create " + name("storage-appsrc") + " element");
    }
    // The recording declares the camera's own rate, as its description
    // gives it; the writer puts each frame on a tick of that rate near its
    // arrival.
    GstCaps* caps = gst::create_caps(camera_video.width, camera_video.height, camera_video.rate, camera_video.format,
                                     "video/x-raw");
    if (caps == nullptr) {
        return fail("Failed to create the recording's caps");
    }
    g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, nullptr);
    GstElement* queue = add("queue", "storage-input-queue");
    if (queue == nullptr) {
        // fail does not release the caps, so this early return has to do it first.
        gst_caps_unref(caps);
        return fail("Failed to create " + name("storage-input-queue") + " element");
    }
    VideoWriter::bound_input_queue(queue, caps);
    // The appsrc holds its own reference and the queue has been bounded, so the local one can go;
    // later failures need not think of it.
    gst_caps_unref(caps);
    if (add("videoconvert", "storage-to-encoder-converter") == nullptr) {
        return fail("Failed to create " + name("storage-to-encoder-converter") + " element");
    }
    std::unique_ptr<VideoEncoderObject> encoder = create_video_encoder(name("writer-encoder"));
    if (!encoder) {
        return fail("Failed to create video encoder for writer");
    }
    // The recording runs at one fixed bitrate, so the wrapper is needed for this single call,
    // which converts to the encoder's unit. Destroying it leaves the element alone, as it holds a
    // bare pointer.
    encoder->set_bitrate(_writer_bitrate);
    encoder.reset();
    elements.push_back(_last_encoder);
    if (add("webmmux", "storage-webmmux") == nullptr) {
        return fail("Failed to create " + name("storage-webmmux") + " element");
    }
    GstElement* filesink = add("filesink", "storage-filesink");
    if (filesink == nullptr) {
        return fail("Failed to create " + name("storage-filesink") + " element");
    }
    // With async off, the sink does not hold up the pipeline's state change while waiting for a
    // first buffer, which in a live pipeline may be long in coming.
    g_object_set(filesink, "buffer-mode", 2, "async", FALSE, nullptr);
    const gst::LinkResult linked = gst::link_pipeline(pipeline, elements);
    if (!linked.success) {
        return fail("Failed to link storage pipeline: " + linked.error);
    }
    return std::make_unique<VideoWriter>(pipeline, appsrc, filesink, std::move(elements), _data_directory,
                                         std::move(logger), _camera_type, _debug_mode);
}

// Makes the configured encoder and returns its bitrate wrapper; the element itself is left in
// _last_encoder, and the caller must list it for its pipeline. On failure it returns null and sets
// _failure, but _last_encoder and _video_format keep their former values, so the result must be
// tested before they are read.
std::unique_ptr<VideoEncoderObject> StreamerFactory::create_video_encoder(std::string_view element_name) {
    spdlog::logger& log = default_log();
    const auto row = _encoder_params_map.find(_encoder_type);
    if (row == _encoder_params_map.end()) {
        log.error("Unsupported encoder type \"{}\"", _encoder_type);
        _failure = "the encoder type \"" + _encoder_type + "\" is not supported";
        return nullptr;
    }
    log.debug("Creating encoder \"{}\"", _encoder_type);
    const std::string name(element_name);
    GstElement* encoder = gst_element_factory_make(_encoder_type.c_str(), name.c_str());
    if (encoder == nullptr) {
        log.error("Failed to create gst encoder of type {}", _encoder_type);
        _failure = "the encoder \"" + _encoder_type + "\" is not installed";
        return nullptr;
    }
    (void)set_numeric_property(encoder, row->second.rate_control_property.c_str(), row->second.rate_control_value);
    _video_format = static_cast<uint8_t>(row->second.video_format);
    _last_encoder = encoder;
    return row->second.maker(encoder);
}

// Null is not a failure here: create_video_service goes on without a stabilizer and the crop stays
// at zero.
std::unique_ptr<VideoStabilizer> StreamerFactory::create_stabilizer(std::shared_ptr<spdlog::logger> logger,
                                                                    const CameraInfo& camera) {
    auto stabilizer = std::make_unique<VideoStabilizer>(false, false);
    if (!stabilizer->set_pixel_format(camera.video.format)) {
        // Its frames are streamed as they come, at the full size.
        logger->warn("Stabilization is not available for {} frames of camera {}: the stream stays unstabilized",
                     camera.video.format, camera.name);
        return nullptr;
    }
    stabilizer->set_frame_size(camera.video.width, camera.video.height);
    return stabilizer;
}

// The views are copied into strings because a string_view need not end in a null character, which
// the C function relies on. The new element carries a floating reference, which a bin or
// unref_elements takes over.
GstElement* StreamerFactory::create_gst_element(std::string_view factory, std::string_view name) {
    const std::string factory_name(factory);
    const std::string element_name(name);
    return gst_element_factory_make(factory_name.c_str(), element_name.c_str());
}

GstElement* StreamerFactory::create_pipeline(std::string_view name) {
    const std::string pipeline_name(name);
    GstElement* pipeline = gst_pipeline_new(pipeline_name.c_str());
    if (pipeline != nullptr) {
        // Turns the floating reference into one that is owned, so the single unref in
        // release_pipeline matches it.
        gst_object_ref_sink(pipeline);
    }
    return pipeline;
}

// A factory that is found comes with a reference the caller must unref. The required flag only
// decides whether absence is logged; null is returned either way.
GstElementFactory* StreamerFactory::find_factory(std::string_view name, bool required) {
    const std::string factory_name(name);
    GstElementFactory* factory = gst_element_factory_find(factory_name.c_str());
    if (factory == nullptr && required) {
        default_log().error("No {} element!", factory_name);
    }
    return factory;
}

void StreamerFactory::unref_elements(std::vector<GstElement*>&& elements) {
    for (GstElement* e : elements) {
        if (e != nullptr) {
            // A new element has one floating reference: sinking keeps the count at 1 and makes it
            // owned, and the unref takes it to 0 and frees it. For an element already owned
            // elsewhere the pair cancels out, so that owner's reference survives.
            gst_object_ref_sink(e);
            gst_object_unref(e);
        }
    }
    elements.clear();
}

}  // namespace orvanta::camera_manager
