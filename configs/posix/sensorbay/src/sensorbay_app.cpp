#include "sensorbay_app.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include <unistd.h>

#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "orvanta/logging/limited_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/video_writer/video_writer.h"
#include "orvanta/json/json.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/sensorbay_app/descriptions/camera_descriptions.h"
#include "orvanta/sensorbay_app/video_wiring/video_wiring.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/visual_marker/marker_analyzer/marker_analyzer.h"

namespace orvanta::sensorbay_app {

using json::fatal;
using json::parse_json_value;
using json::parse_json_value_opt;

SensorbayApp::SensorbayApp()
    : Application("sensorbay",
                  "The payload manager: serves the vehicle's camera and lidar requests on its gate device\n"
                  "(the configuration's \"interface\"), streams and records the cameras, takes photos and\n"
                  "records the payload lidar. It reads sensorbay-config.json and sensorbay-instances.json\n"
                  "from the configs directory (-c) and the cameras/, camera-profiles/ and lidars/\n"
                  "descriptions from the payload registry, and writes under the configuration's\n"
                  "\"data-directory\". It runs until SIGINT, SIGTERM or SIGHUP.\n",
                  false) {
    // A closed terminal or a dropped remote login is an orderly stop too: the
    // recordings are finished and the status is 0, as after SIGTERM.
    stop_on_signal(SIGHUP);
    _options.add_options()("c,configs-directory",
                           "Directory of sensorbay-config.json and sensorbay-instances.json",
                           cxxopts::value<std::string>()->default_value("/opt/orvanta/sensorbay"))(
        "payload-registry-directory", "Directory of the camera, profile and lidar descriptions (cameras/, "
                                      "camera-profiles/, lidars/)",
        cxxopts::value<std::string>()->default_value("/opt/orvanta/payload-registry"));
}

SensorbayApp::~SensorbayApp() {
    // The line stays exported until the Blinker that writes it has stopped.
    if (_blinker) {
        _blinker->stop();
    }
}

void SensorbayApp::start(const cxxopts::ParseResult& result) {
    camera_manager::gst::limit_repeated_log_lines(GLIB_LINE_PERIOD_US);
    gst_init(nullptr, nullptr);
    // The clock of every pipeline, made now: made later, when the cameras
    // and lidars may have taken every descriptor, it would have no wake-up
    // of its own and complain at every frame for the rest of the run.
    gst_object_unref(gst_system_clock_obtain());
    _configs_directory = result["configs-directory"].as<std::string>();
    _config = json::load_json(_configs_directory + "/sensorbay-config.json");
    _registry_directory = result["payload-registry-directory"].as<std::string>();
    _data_directory = parse_json_value<std::string>(_config, "data-directory");
    // Recorded files would go under the file system's root.
    if (_data_directory.empty()) {
        fatal("Failed to parse node with key \"data-directory\". Error: an empty directory name");
    }
    _debug_mode = parse_json_value<bool>(_config, "debug-mode");
    if (_debug_mode) {
        spdlog::warn("Enabled debug mode!");
    }
    const uint8_t level = parse_json_value<uint8_t>(_config, "log-level");
    if (level > spdlog::level::off) {
        fatal("Failed to parse node with key \"log-level\". Error: {} is not a level from 0 to 6", level);
    }
    // Every logger made so far, and the default of those made later through
    // the registry.
    spdlog::set_level(static_cast<spdlog::level::level_enum>(level));

    std::unique_ptr<net_device::NetDevice> gate = create_gate_device(_config);
    gate->set_handler(this);
    _event_processor.add_entry(gate.get());
    _guarantor_sender = std::make_unique<util::GuarantorSender>(gate.get());
    _guarantor = std::make_shared<Guarantor>(this, _guarantor_sender.get());
    _guarantor->set_response_timeout(HEARTBEAT_PERIOD_US);
    // The vehicle's requests are kept in order, each carried out once, as
    // on every link; the window is the one its repeats fall in.
    _guarantor->set_request_order_window(_guarantor->duplicate_window, Guarantor::LOCAL_ORDER_MEMORY);
    _blinker = create_blinker(_config);
    if (_blinker) {
        _blinker->start();
    }
    _video_manager = create_video_manager(_config, *_guarantor, _data_directory);
    configure_video_manager();
    _lidar = std::make_unique<LidarSide>(_registry_directory, _data_directory, _guarantor, lidar_settings());
    _lidar->start();
    run_loop();
    stop_everything();
    gate.reset();
}

namespace {

// The stop bound has passed: only async-signal-safe calls from here.
void stop_bound_passed(int) {
    static const char line[] =
        "[critical] Stopping took longer than its bound: ending now, leaving what is not finished\n";
    (void)!write(STDOUT_FILENO, line, sizeof(line) - 1);
    _exit(1);
}

}  // namespace

void SensorbayApp::stop_everything() {
    if (_video_manager->must_end_program()) {
        _exit_status = 1;
    }
    // An alarm rather than a thread: the stop may come when the system gives
    // no thread any more, and a pipeline whose thread could not start can
    // block the one that tears it down.
    struct sigaction action {};
    action.sa_handler = stop_bound_passed;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(STOP_BOUND_S);
    _lidar->finish_recording();
    const std::vector<std::string> left = _video_manager->stop_within(CAMERA_STOP_BOUND_US);
    if (left.empty()) {
        // A recording whose own end failed part-way (no memory for it, in a
        // callback that went on) is completed here; otherwise none is left.
        camera_manager::VideoWriter::complete_unfinished_recordings(*spdlog::default_logger_raw());
        return;
    }
    // A pipeline that never lets its camera stop (a GStreamer thread that
    // could not start, an element that blocks): the program ends within its
    // bound all the same, and every recording under way reads whole or goes.
    for (const std::string& camera : left) {
        spdlog::critical("Stopping took longer than its bound: camera {} did not stop and is left as it stands",
                         camera);
    }
    camera_manager::VideoWriter::complete_unfinished_recordings(*spdlog::default_logger_raw());
    spdlog::default_logger_raw()->flush();
    // Its threads still run: nothing is torn down behind them.
    _exit(1);
}

std::unique_ptr<net_device::NetDevice> SensorbayApp::create_gate_device(const nlohmann::json& config) {
    const std::string description = parse_json_value<std::string>(config, "interface");
    // The vehicle must reach this payload manager and no other: a port that
    // another program (a second sensorbay) holds is refused, not shared.
    _device_factory.set_exclusive_udp_ports(true);
    errno = 0;
    std::unique_ptr<net_device::NetDevice> device = _device_factory.make_net_device(description, OWN_ADDRESS);
    if (!device) {
        const int error = errno;
        if (error != 0) {
            // A well-formed description whose device the system refused: a
            // serial device or CAN interface that is not there, a port
            // another program holds, an address this machine does not have.
            spdlog::critical("Failed to open the gate device \"{}\" of \"interface\": {}", description,
                             strerror(error));
            spdlog::default_logger_raw()->flush();
            std::exit(1);
        }
        spdlog::critical("Wrong interface format");
        spdlog::default_logger_raw()->flush();
        print_help();
        std::exit(1);
    }
    return device;
}

void SensorbayApp::configure_video_manager() {
    const std::string cameras_directory = _registry_directory + "/cameras";
    const std::string profiles_directory = _registry_directory + "/camera-profiles";
    CameraDescriptions descriptions = load_camera_descriptions(cameras_directory);
    add_video_source_factories(*_video_manager, descriptions, profiles_directory);
    add_camera_instances(*_video_manager, _configs_directory + "/sensorbay-instances.json");
    MarkerDirectories markers;
    markers.calibration = parse_json_value_opt<std::string>(_config, "marker-calibration-directory",
                                                            camera_manager::AnalyzerFactory::DEFAULT_CALIBRATION_DIR);
    markers.markers = parse_json_value_opt<std::string>(_config, "marker-directory",
                                                        camera_manager::AnalyzerFactory::DEFAULT_MARKER_DIR);
    add_analyzer_services(*_video_manager, descriptions, _debug_mode, markers);
    add_streamer_services(*_video_manager, descriptions, _config, _data_directory, _debug_mode);
    enable_cameras(*_video_manager, _config, _configs_directory + "/sensorbay-config.json");
}

LidarSettings SensorbayApp::lidar_settings() const {
    LidarSettings settings;
    settings.ouster_address = parse_json_value_opt<std::string>(_config, "ouster-address", settings.ouster_address);
    const std::string fault = ouster_address_fault(settings.ouster_address);
    if (!fault.empty()) {
        fatal("Failed to parse node ouster-address. Error: {}", fault);
    }
    settings.ouster.lidar_port = parse_json_value_opt<uint16_t>(_config, "ouster-lidar-port", 7502);
    settings.ouster.imu_port = parse_json_value_opt<uint16_t>(_config, "ouster-imu-port", 7503);
    return settings;
}

void SensorbayApp::run_loop() {
    while (Application::running() && !_video_manager->must_end_program()) {
        _event_processor.process(LOOP_WAIT_US);
        const int64_t now = time_us();
        _video_manager->update(now, _event_processor);
        update_blinker(now);
        if (_last_heartbeat_us == 0 || now - _last_heartbeat_us > _heartbeat_period_us) {
            _last_heartbeat_us = now;
            (void)_guarantor->send_data(VEHICLE, HEARTBEAT_STREAM, PROTOCOL_VEHICLE, msgs::vorlan::heartbeat{now});
            _lidar->after_heartbeat();
        }
        _lidar->supervise();
    }
}

void SensorbayApp::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    if (frame.src != PAYLOAD_BOARD) {
        (void)_guarantor->handle_frame(frame.src, frame.protocol, frame.data);
        return;
    }
    // Plain records from the payload board: only the first one counts.
    const uint8_t* data = frame.data.data;
    const size_t len = frame.data.len;
    if (len < ::msgcodec::HEADER_SIZE || ::msgcodec::load<uint32_t>(data + 1) > len - ::msgcodec::HEADER_SIZE) {
        spdlog::error("Failed to receive message info from a PAYLOAD frame");
        return;
    }
    if (frame.protocol != PROTOCOL_LIDAR) {
        return;
    }
    const ::msgcodec::MessageInfo info{::msgcodec::load<uint32_t>(data + 1), data[0], data + ::msgcodec::HEADER_SIZE};
    _lidar->handle_lidar_message(info);
}

void SensorbayApp::handle_data_message(guarantor::NodeAddressType, uint8_t protocol,
                                       const ::msgcodec::MessageInfo& message) {
    if (protocol != PROTOCOL_VEHICLE) {
        log_limited(*spdlog::default_logger_raw(), _unexpected_protocol_log, time_us(), spdlog::level::warn,
                    "Unexpected protocol {}", protocol);
        return;
    }
    switch (message.id) {
        case msgs::vorlan::time_sync::ID: {
            msgs::vorlan::time_sync time_sync;
            if (!::msgcodec::deserialize(message, time_sync)) {
                log_limited(*spdlog::default_logger_raw(), _bad_time_sync_log, time_us(), spdlog::level::err,
                            "Failed to parse time sync message");
                return;
            }
            handle_time_sync_message(time_sync);
            break;
        }
        case msgs::vorlan::camera_manager_message::ID:
            (void)handle_camera_message(message, false);
            break;
        case msgs::vorlan::lidar_target_state::ID:
            _lidar->handle_lidar_target_state(message);
            break;
        default:
            break;
    }
}

bool SensorbayApp::handle_request(guarantor::NodeAddressType, uint8_t protocol, const ::msgcodec::MessageInfo& message,
                                  Slice<uint8_t>& response) {
    if (protocol != PROTOCOL_VEHICLE) {
        log_limited(*spdlog::default_logger_raw(), _unexpected_protocol_log, time_us(), spdlog::level::warn,
                    "Unexpected protocol {}", protocol);
        return false;
    }
    if (message.id != msgs::vorlan::camera_manager_message::ID) {
        log_limited(*spdlog::default_logger_raw(), _unexpected_request_log, time_us(), spdlog::level::warn,
                    "Unexpected message type in request {}", message.id);
        return false;
    }
    // The answer says whether a camera took the whole message or keeps it
    // for the camera it starts: a photo asked of a camera that is stopping,
    // stopped on a failure or is not fitted, or that finds the camera's
    // photo queue full, is not taken, nor is a state that asks a camera
    // without the means (its encoder) to stream or record, nor one that a
    // newer request of the vehicle set since.
    const msgs::vorlan::ack answer{handle_camera_message(message, true) ? ACK_TAKEN : ACK_NOT_TAKEN};
    if (::msgcodec::serialize(answer, response.data + response.len, response.room()) < 0) {
        spdlog::error("Failed to serialize ack");
        return false;
    }
    response.len += ::msgcodec::HEADER_SIZE + msgs::vorlan::ack::FIXED_SIZE;
    return true;
}

bool SensorbayApp::refuse_request(guarantor::NodeAddressType, uint8_t protocol,
                                  const ::msgcodec::MessageInfo& message, Slice<uint8_t>& response) {
    if (protocol != PROTOCOL_VEHICLE || message.id != msgs::vorlan::camera_manager_message::ID) {
        return false;
    }
    const msgs::vorlan::ack answer{ACK_NOT_TAKEN};
    if (::msgcodec::serialize(answer, response.data + response.len, response.room()) < 0) {
        return false;
    }
    response.len += ::msgcodec::HEADER_SIZE + msgs::vorlan::ack::FIXED_SIZE;
    return true;
}

bool SensorbayApp::handle_camera_message(const ::msgcodec::MessageInfo& message, bool requested) {
    // The inner bytes are never logged: they can carry the video key.
    constexpr size_t FIXED = 9;
    if (message.id != msgs::vorlan::camera_manager_message::ID || message.size < FIXED ||
        ::msgcodec::load<uint32_t>(message.data + 5) > CAMERA_MESSAGE_BYTES ||
        ::msgcodec::load<uint32_t>(message.data + 5) > message.size - FIXED) {
        log_limited(*spdlog::default_logger_raw(), _bad_camera_message_log, time_us(), spdlog::level::err,
                    "Failed to parse camera message");
        return false;
    }
    const uint8_t camera_type = message.data[4];
    const uint32_t whole = ::msgcodec::load<uint32_t>(message.data + 5);
    uint32_t count = whole;
    if (requested) {
        count = keep_newest_camera_state(camera_type, ConstSlice<uint8_t>{message.data + FIXED, whole});
    } else if (count != 0) {
        memcpy(_camera_message_buffer, message.data + FIXED, count);
    }
    // A camera state left out (a newer request of the vehicle's set it) is
    // not taken: the answer says so, whatever the rest of the message does.
    const bool left_out = count != whole;
    if (left_out && count == 0) {
        return false;
    }
    msgs::vorlan::camera_manager_message parsed;
    parsed.camera_product_id = ::msgcodec::load<uint32_t>(message.data);
    parsed.camera_type = camera_type;
    parsed.message = ::msgcodec::Array<uint8_t>{_camera_message_buffer, count};
    using Delivery = camera_manager::VideoManager::Delivery;
    const Delivery delivery = _video_manager->handle_camera_message(parsed);
    return !left_out && (delivery == Delivery::DELIVERED || delivery == Delivery::WAITING);
}

uint32_t SensorbayApp::keep_newest_camera_state(uint8_t camera_type, ConstSlice<uint8_t> records) {
    // A camera's state is set by the newest request of the vehicle's that
    // set it: the order lets an older one through behind it within the
    // window, and its camera state is left out. A message for every camera
    // goes by the newest one for every camera.
    guarantor::Guarantor& order = *_guarantor;
    const bool superseded =
        _camera_settings.superseded(camera_type, order) || _camera_settings.superseded(camera_manager::CAMERA_TYPE_ALL, order);
    uint32_t kept = 0;
    bool set_state = false;
    size_t offset = 0;
    while (offset < records.len) {
        const size_t left = records.len - offset;
        const uint8_t* record = records.data + offset;
        // A malformed rest goes on as it is, for the camera to refuse.
        const bool whole = left >= ::msgcodec::HEADER_SIZE &&
                           ::msgcodec::load<uint32_t>(record + 1) <= left - ::msgcodec::HEADER_SIZE;
        const size_t size = whole ? ::msgcodec::HEADER_SIZE + ::msgcodec::load<uint32_t>(record + 1) : left;
        const bool state = whole && record[0] == msgs::vorlan::camera_state::ID;
        if (state && superseded) {
            log_limited(*spdlog::default_logger_raw(), _superseded_state_log, time_us(), spdlog::level::info,
                        "Camera state for camera_type={} left out: a newer request of the vehicle set it",
                        camera_type);
        } else {
            memcpy(_camera_message_buffer + kept, record, size);
            kept += static_cast<uint32_t>(size);
            set_state = set_state || state;
        }
        offset += size;
    }
    if (set_state) {
        _camera_settings.note(camera_type, order);
    }
    return kept;
}

std::unique_ptr<Blinker> SensorbayApp::create_blinker(const nlohmann::json& config) {
    // -1 alone means no line: another negative number would name a sysfs
    // entry that is no GPIO line.
    const int pin = parse_json_value_opt<int>(config, "time-sync-sysfs-gpio", -1, -1, std::numeric_limits<int>::max());
    if (pin == -1) {
        return nullptr;
    }
    const std::string root =
        parse_json_value_opt<std::string>(config, "time-sync-sysfs-root", drivers::GPIO::DEFAULT_ROOT);
    _time_sync_gpio = std::make_unique<drivers::GPIO>(pin, root);
    return std::make_unique<Blinker>(*_time_sync_gpio);
}

void SensorbayApp::update_blinker(int64_t now) {
    if (!_blinker) {
        return;
    }
    if (_last_blink_us != 0 && now - _last_blink_us <= _blink_period_us) {
        return;
    }
    _last_blink_us = now;
    const int64_t instant = time_us() + _blink_period_us;
    const msgs::vorlan::blink_at blink{
        blink_at_time(instant, _time_offset_us, _video_manager->get_photo_time_offset())};
    (void)_guarantor->send_data(VEHICLE, BLINK_AT_STREAM, PROTOCOL_VEHICLE, blink);
    (void)_blinker->queue(instant);
}

void SensorbayApp::handle_time_sync_message(const msgs::vorlan::time_sync& message) {
    _time_offset_us = filter_time_offset(_time_offset_us, time_us(), message.time_us);
    _video_manager->update_time_offset(camera_time_offset(_time_offset_us));
    _lidar->sync_time(message.time_us);
}

}  // namespace orvanta::sensorbay_app
