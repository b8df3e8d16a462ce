/*
 * Runs the cameras of the companion computer: it starts them on request, passes the vehicle's
 * messages to them and their answers back, and ends them. A request is only queued at first; the
 * next update launches the camera with its own thread and a pipe whose near end joins the main
 * event loop. The camera's source and services are then built on its own thread, one camera at a
 * time under a mutex. Messages arriving before the launch wait with the queued camera and are
 * handed over right after it. Factories must be registered before cameras are activated, and a
 * thread must be joined before its camera manager is destroyed.
 */
#include "orvanta/camera_manager/video_manager/video_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/console/fatal_signal.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

namespace {

// The raw pointer shares no ownership, so the default logger must not be replaced while a
// reference from here is in use.
spdlog::logger& log() { return *spdlog::default_logger_raw(); }

// Each photo of a message kept for a camera that will not take it is said
// not taken, with why: the vehicle was answered that it waits.
void name_photos_not_taken(const std::vector<uint8_t>& message, const char* reason) {
    ::msgcodec::for_each_message(message.data(), message.size(), [reason](const ::msgcodec::MessageInfo& info) {
        msgs::vorlan::take_photo photo;
        // The id is tested first, so that a record of another type is never parsed as a photo; one
        // that cannot be read is passed over.
        if (info.id == msgs::vorlan::take_photo::ID && photo.read_payload(info.data, info.size)) {
            log().error("Photo {} not taken: {}", photo.photo_id, reason);
        }
    });
}

}  // namespace

// With an empty clock the manager falls back on time_us. This clock drives launch times and
// relaunch pauses, while the log limiters read time_us directly.
VideoManager::VideoManager(guarantor::Guarantor& guarantor, std::string data_directory, int64_t photo_time_offset,
                           std::function<int64_t()> clock)
    : _guarantor(guarantor),
      _data_directory(std::move(data_directory)),
      _photo_time_offset(photo_time_offset),
      _clock(clock ? std::move(clock) : std::function<int64_t()>([] { return time_us(); })) {}

// Camera threads call back into this object to build themselves, so they are joined here before
// the factories and the mutex go away.
VideoManager::~VideoManager() { stop(); }

// One source factory per product id. On a duplicate the pointer has not been moved from, so the
// caller still owns its factory.
bool VideoManager::add_video_source_factory(std::unique_ptr<VideoSourceFactory>&& factory) {
    const uint32_t product_id = factory->get_camera_info().product_id;
    if (_source_factories.count(product_id) != 0) {
        log().error("Duplicate product_id=0x{:04X}", product_id);
        return false;
    }
    _source_factories.emplace(product_id, std::move(factory));
    return true;
}

// Unlike sources, a camera type may have many service factories, also for different products;
// build_camera picks the ones whose product id matches.
bool VideoManager::add_video_service_factory(std::unique_ptr<VideoConsumerFactory>&& factory) {
    const uint8_t camera_type = factory->get_camera_type();
    _service_factories[camera_type].push_back(std::move(factory));
    return true;
}

// The source factory has to be registered first. A product may serve several camera types, but
// each pair of product and type names one instance.
bool VideoManager::add_camera_instance(uint8_t camera_type, uint32_t product_id, std::string instance) {
    if (_source_factories.count(product_id) == 0) {
        log().error("No camera with product_id=0x{:04X} found for instance {}", product_id, instance);
        return false;
    }
    auto& by_type = _instances[product_id];
    if (by_type.count(camera_type) != 0) {
        log().error("Duplicate instance: camera_type={}({}) product_id=0x{:04X}", camera_type,
                    camera_type2str(camera_type), product_id);
        return false;
    }
    by_type.emplace(camera_type, std::move(instance));
    return true;
}

// True means that the camera is queued, not that it runs: the launch comes with the next update
// and can still fail there. With no limiter given, every refusal is logged.
bool VideoManager::set_camera_active(uint8_t camera_type, uint32_t product_id, std::string* why) {
    return activate_camera(camera_type, product_id, nullptr, {}, why);
}

// Queues a camera after checks that change nothing, so a refusal leaves no trace but the log line
// and the text in why. On success why is left as it was. A message that comes with the request is
// stored with the queued camera.
bool VideoManager::activate_camera(uint8_t camera_type, uint32_t product_id, LogLimiter* refusals,
                                   ConstSlice<uint8_t> message, std::string* why) {
    const auto report = [&](spdlog::level::level_enum level, const std::string& text) {
        if (why != nullptr) {
            *why = text;
        }
        if (refusals != nullptr) {
            log_limited(log(), *refusals, time_us(), level, "{}", text);
        } else {
            log().log(level, "{}", text);
        }
    };
    const std::string type_name = camera_type2str(camera_type);
    // A camera that has ended stays in this map until update reaps it, so until then a new start
    // is refused here as well.
    if (_camera_managers.count(camera_type) != 0) {
        report(spdlog::level::debug, fmt::format("Camera with camera_type={}({}) already launched", camera_type, type_name));
        return false;
    }
    for (const WaitingCamera& waiting : _waiting_cameras) {
        if (waiting.camera.camera_type == camera_type) {
            report(spdlog::level::debug,
                   fmt::format("Camera with camera_type={}({}) is already waiting for start", camera_type, type_name));
            return false;
        }
    }
    // Entries in this map outlive the camera: they hold the pause a failed camera must sit out
    // before it may be queued again.
    const auto wait = _relaunch_waits.find(camera_type);
    if (wait != _relaunch_waits.end() && _clock() < wait->second.not_before_us) {
        // The remaining time is rounded up to whole seconds: with 2400001 us left, adding 999999
        // gives 3400000, which divides to 3, so the log never promises a start too early.
        report(spdlog::level::info,
               fmt::format("Camera with camera_type={}({}) stopped on a failure: started again in {} s at the earliest",
                           camera_type, type_name, (wait->second.not_before_us - _clock() + 999999) / 1000000));
        return false;
    }
    const auto factory = _source_factories.find(product_id);
    if (factory == _source_factories.end()) {
        report(spdlog::level::err,
               fmt::format("Failed to start camera: no camera with product_id=0x{:04X} found", product_id));
        return false;
    }
    const auto instances = _instances.find(product_id);
    if (instances == _instances.end() || instances->second.empty()) {
        report(spdlog::level::err, fmt::format("Instances not found for camera product_id=0x{:04X} (\"{}\")", product_id,
                                               factory->second->get_camera_info().name));
        return false;
    }
    if (instances->second.count(camera_type) == 0) {
        report(spdlog::level::err, fmt::format("Instances not found for camera_type={}({}) product_id=0x{:04X} ",
                                               camera_type, type_name, product_id));
        return false;
    }
    WaitingCamera waiting{{factory->second->get_camera_info(), camera_type}, {}, 0};
    if (message.len != 0) {
        // A fresh camera has room for a whole queue of photos.
        const auto [photos, left_out] = keep_photos(message, CameraManager::PHOTO_QUEUE, camera_type);
        (void)left_out;
        // The buffer is shared scratch space that the next keep_photos call overwrites, so the
        // records are copied out of it here.
        waiting.messages.emplace_back(_hand_over_buffer.data, _hand_over_buffer.data + _hand_over_buffer.len);
        waiting.photos = photos;
    }
    _waiting_cameras.push_back(std::move(waiting));
    return true;
}

// Copies the message record by record into the shared buffer, leaving out photos beyond
// photo_room, and returns how many photos were kept and whether one was left out. With room for 2,
// the records photo, state, photo, photo come out as photo, state, photo with the result {2,
// true}. The buffer holds good only until the next call.
std::pair<size_t, bool> VideoManager::keep_photos(ConstSlice<uint8_t> payload, size_t photo_room, uint8_t camera_type) {
    _hand_over_buffer.clear();
    size_t kept = 0;
    bool left_out = false;
    ::msgcodec::for_each_message(payload.data, payload.len, [&](const ::msgcodec::MessageInfo& info) {
        msgs::vorlan::take_photo photo;
        if (info.id == msgs::vorlan::take_photo::ID && photo.read_payload(info.data, info.size)) {
            if (kept == photo_room) {
                // Answered as not done: the vehicle knows, so the line may
                // be held back.
                log_limited(log(), _photo_queue_full_log, time_us(), spdlog::level::err,
                            "Photo {} not taken: camera_type={}({}) holds {} photos already", photo.photo_id,
                            camera_type, camera_type2str(camera_type), CameraManager::PHOTO_QUEUE);
                left_out = true;
                // This leaves the lambda only; the records after this photo are still looked at,
                // so a state behind it is kept.
                return;
            }
            ++kept;
        }
        // A record the camera cannot read goes on: the camera says so.
        const size_t n = ::msgcodec::HEADER_SIZE + info.size;
        // A record is taken whole or not at all, and a shorter one behind it may still fit.
        if (_hand_over_buffer.room() < n) {
            return;  // beyond what a pipe record holds
        }
        // The payload directly follows its header in the message, so stepping back by the header
        // size copies both in one piece and the buffer remains a valid message.
        memcpy(_hand_over_buffer.data + _hand_over_buffer.len, info.data - ::msgcodec::HEADER_SIZE, n);
        _hand_over_buffer.len += n;
    });
    return {kept, left_out};
}

// Stopped cameras are reaped first, so that the event loop entries they give back can be used by
// launches in the same update. Both steps work with one reading of the clock.
void VideoManager::update(int64_t, event_system::EventProcessor& main_processor) {
    const int64_t now = _clock();
    reap_stopped_cameras(now, main_processor);
    launch_waiting_cameras(now, main_processor);
}

// Launches the queued cameras in the order they were asked for and then empties the queue. A
// camera that fails is noted for its pause and does not keep the ones behind it from starting.
void VideoManager::launch_waiting_cameras(int64_t now, event_system::EventProcessor& main_processor) {
    for (WaitingCamera& waiting : _waiting_cameras) {
        if (_must_end_program) {
            break;
        }
        // Checked before the launch, since a camera already running on its thread without a place
        // in the loop would never have its pipe read.
        if (main_processor.count >= main_processor.capacity) {
            // The program ends, in order: its recordings are finished first.
            log().critical("No free event processor entries for launching new cameras");
            _must_end_program = true;
            break;
        }
        const CameraCtx& camera = waiting.camera;
        std::optional<CameraManagerCtx> launched;
        std::string reason;
        try {
            launched = launch_camera_manager(camera);
        } catch (const std::exception& e) {
            // No memory for it, or a library's refusal: this camera alone.
            reason = std::string(": ") + e.what();
        }
        if (!launched) {
            log().critical("Failed to launch camera manager for camera_type={}({}) product_id=0x{:04X} (\"{}\"){}",
                           camera.camera_type, camera_type2str(camera.camera_type), camera.camera.product_id,
                           camera.camera.name, reason);
            // Start and end are the same moment here, so this counts as a run of no length and the
            // pause goes on growing.
            note_failure(camera.camera_type, now, now);
            // The photos the vehicle asked of it were taken in: each is said.
            for (const std::vector<uint8_t>& message : waiting.messages) {
                name_photos_not_taken(message, "the camera could not be launched");
            }
            continue;
        }
        launched->started_us = now;
        // What the vehicle asked of the camera when it started it: a fresh
        // camera has room for the photos kept for it.
        // One whose own thread has already failed to build it takes none.
        for (const std::vector<uint8_t>& message : waiting.messages) {
            if (hand_over(*launched, {message.data(), message.size()}) == HandOver::NONE) {
                name_photos_not_taken(message, "the camera could not be launched");
            }
        }
        // The loop gets a bare pointer to the device. It stays valid when the context is moved
        // into the map below, because only the owning pointer moves; reap_stopped_cameras takes
        // the entry out before the device is freed.
        main_processor.add_entry(launched->pipe.get());
        _camera_managers.emplace(camera.camera_type, std::move(*launched));
    }
    _waiting_cameras.clear();
}

// Clears away cameras whose work has ended, whether they were stopped or failed. The order
// matters: drain the pipe, take it out of the loop, join the thread, read the failure, and only
// then free the manager.
void VideoManager::reap_stopped_cameras(int64_t now, event_system::EventProcessor& main_processor) {
    for (auto it = _camera_managers.begin(); it != _camera_managers.end();) {
        CameraManagerCtx& context = it->second;
        if (!context.manager || !context.manager->ended()) {
            ++it;
            continue;
        }
        // Its services' last state reports go to the vehicle before its pipe
        // leaves the loop.
        context.pipe->on_event(net_device::EVENT_READABLE);
        main_processor.remove_entry(context.pipe.get());
        if (context.thread && context.thread->joinable()) {
            // The camera has already ended, so the main loop waits only for the thread's last
            // steps.
            context.thread->join();
        }
        const uint8_t type = context.camera.camera_type;
        log().info("Camera manager for camera_type={}({}) product_id=0x{:04X} (\"{}\") stopped", type,
                   camera_type2str(type), context.camera.camera.product_id, context.camera.camera.name);
        // Only a failure earns a pause; a camera that was stopped in order may be started again at
        // once.
        if (context.manager->failed()) {
            note_failure(type, context.started_us, now);
        }
        context.manager.reset();
        spdlog::drop(context.logger_name);
        // The context reference dies with the entry, so nothing after this may use it.
        it = _camera_managers.erase(it);
    }
}

// Sets how long a failed camera must rest and doubles the pause for the next time, up to the
// longest. With a next pause of 5 s and a longest of 60 s, quick failures in a row would wait 5,
// 10, 20, 40 and then 60 s each time.
void VideoManager::note_failure(uint8_t camera_type, int64_t started_us, int64_t now) {
    RelaunchWait& wait = _relaunch_waits[camera_type];
    // A run at least as long as the longest pause counts as a good one, so the failure after it
    // starts again from the shortest pause.
    if (now - started_us >= LONGEST_RELAUNCH_PAUSE_US) {
        wait.next_pause_us = RELAUNCH_PAUSE_US;
    }
    wait.not_before_us = now + wait.next_pause_us;
    wait.next_pause_us = std::min(2 * wait.next_pause_us, LONGEST_RELAUNCH_PAUSE_US);
}

// Sets up the pipe, the logger and the thread, and returns without waiting for the camera to be
// built. An empty result means that no thread was started and that the locals have cleaned up what
// was made so far.
std::optional<VideoManager::CameraManagerCtx> VideoManager::launch_camera_manager(CameraCtx camera) {
    const uint8_t type = camera.camera_type;
    const std::string type_name = camera_type2str(type);
    const CameraInfo& info = camera.camera;
    log().info("Launching camera manager for camera_type={}({}) product_id=0x{:04X} \"{}\"", type, type_name,
               info.product_id, info.name);
    if (_source_factories.count(info.product_id) == 0) {
        log().error(
            "Failed to create video source for camera_type={}({}) product_id=0x{:04X} \"{}\": no camera "
            "with that product id",
            type, type_name, info.product_id, info.name);
        return std::nullopt;
    }
    // This looks at the camera type alone. A list that holds only other products' services passes,
    // and the camera then runs with its source and no service.
    const auto factories = _service_factories.find(type);
    if (factories == _service_factories.end() || factories->second.empty()) {
        log().error("No services found for camera_type={}({}) \"{}\"", type, type_name, info.name);
        return std::nullopt;
    }
    auto [vm_end, manager_end] = net_device::create_pipe_devices(PIPE_BUFFER_SIZE);
    if (!vm_end || !manager_end) {
        log().error("Failed to create pipe net devices for camera_type={}({}) product_id=0x{:04X} \"{}\"", type,
                    type_name, info.product_id, info.name);
        return std::nullopt;
    }
    vm_end->set_address(PIPE_ADDRESS);
    // From here on, frames the camera sends come to on_frame of this object.
    vm_end->set_handler(this);
    // The remainder keeps the address within one byte: a sum of 260 becomes 4.
    manager_end->set_address(static_cast<net_device::device_address>((MANAGER_PIPE_BASE + type) % 256));

    // Named as its source will be: the camera's name cut to a source name.
    char source_name[CAMERA_NAME_CAPACITY];
    copy_camera_name(source_name, info.name);
    const std::string logger_name = gst::get_element_name("CameraManager", source_name, type);
    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = make_camera_logger(logger_name);
    } catch (const std::exception& e) {
        log().error("Failed to create logger \"{}\": {}", logger_name, e.what());
        return std::nullopt;
    }
    // The camera's logger leaves the registry again however the launch
    // fails, so that a later launch can register it anew.
    struct LoggerRelease {
        const std::string& name;
        bool keep = false;
        ~LoggerRelease() {
            if (!keep) {
                spdlog::drop(name);
            }
        }
    } logger_release{logger_name};
    // The source and the services are made on the camera's thread: a
    // camera's pipelines and detectors take seconds to set up, during which
    // the main loop goes on (heartbeats, the other cameras' requests).
    std::string instance = _instances[info.product_id][type];
    auto manager = std::make_unique<CameraManager>(
        [this, camera, instance](CameraManager& built) { return build_camera(built, camera, instance); },
        std::move(manager_end), _data_directory, std::move(logger), _photo_time_offset);

    CameraManagerCtx context;
    context.pipe = std::move(vm_end);
    // The name info refers into this object, so it must not be used after the move; the error
    // message below names only the type for that reason.
    context.camera = std::move(camera);
    context.logger_name = logger_name;
    // The thread gets the bare address, which stays the same when ownership passes to the context
    // further down.
    CameraManager* runner = manager.get();
    try {
        context.thread = std::make_unique<std::thread>([runner] {
            guard_thread_stack();
            runner->run();
        });
    } catch (const std::exception& e) {
        // No thread for the camera (an address-space or thread limit).
        log().error("Failed to start the camera manager thread for camera_type={}({}): {}", type, type_name, e.what());
        return std::nullopt;
    }
    context.manager = std::move(manager);
    // The name now belongs to the running camera and is dropped when the camera is reaped or
    // stopped.
    logger_release.keep = true;
    return context;
}

// Runs on the camera's own thread, called by its CameraManager. Only a missing source makes it
// fail; services that cannot be made are logged and skipped, so true does not mean that every
// service is there.
bool VideoManager::build_camera(CameraManager& manager, const CameraCtx& camera, const std::string& instance) {
    // Factories are registered before any camera runs and released only
    // after every camera thread has been joined.
    std::lock_guard<std::mutex> lock(_build_mutex);
    const uint8_t type = camera.camera_type;
    const std::string type_name = camera_type2str(type);
    const CameraInfo& info = camera.camera;
    const auto fail = [&] {
        log().critical("Failed to launch camera manager for camera_type={}({}) product_id=0x{:04X} (\"{}\")", type,
                       type_name, info.product_id, info.name);
        return false;
    };
    std::unique_ptr<VideoSource> source;
    std::string reason;
    // An exception and a null result end in the same message; the exception only adds its reason.
    try {
        source = _source_factories.at(info.product_id)->create_video_source(instance, type);
    } catch (const std::exception& e) {
        reason = std::string(": ") + e.what();
    }
    if (!source) {
        log().error("Failed to create video source for camera_type={}({}) product_id=0x{:04X} \"{}\"{}", type,
                    type_name, info.product_id, info.name, reason);
        return fail();
    }
    manager.set_source(std::move(source));
    for (const auto& factory : _service_factories.at(type)) {
        if (factory->get_product_id() != info.product_id) {
            continue;
        }
        // A service that cannot be set up (a calibration file that is not
        // there, an element that is not installed, no memory) is this
        // camera's trouble alone: it runs without that service.
        try {
            // Every service has a pipe of its own: one end goes into the service, the other to the
            // camera manager that talks to it.
            auto [service_end, manager_side] = net_device::create_pipe_devices(PIPE_BUFFER_SIZE);
            if (!service_end || !manager_side) {
                log().error("Failed to create pipe net devices for service \"{}\" for camera_type={}({})",
                            factory->get_name(), type, type_name);
                continue;
            }
            service_end->set_address(net_device::MESSAGE_ADDR_BROADCAST);
            manager_side->set_address(net_device::MESSAGE_ADDR_BROADCAST);
            std::unique_ptr<VideoConsumer> service;
            std::string why;
            // The inner try gives a throwing factory the same message as one that returns null.
            // The outer one catches what the steps around it throw, such as failing to make the
            // pipe or to add the service.
            try {
                service = factory->create_video_service(std::move(service_end), info);
            } catch (const std::exception& e) {
                why = std::string(": ") + e.what();
            }
            if (!service) {
                log().critical("Failed to create service \"{}\" for camera_type={}({}){}", factory->get_name(), type,
                               type_name, why);
                continue;
            }
            if (!manager.add_service(std::move(service), std::move(manager_side))) {
                log().error("Failed to add service \"{}\" for camera_type={}({}) to camera manager",
                            factory->get_name(), type, type_name);
            }
        } catch (const std::exception& e) {
            log().critical("Failed to create service \"{}\" for camera_type={}({}): {}", factory->get_name(), type,
                           type_name, e.what());
        }
    }
    return true;
}

// An entry stays in the map after its camera ends, until the next update, so finding it is not
// enough: an ended camera is answered with null.
VideoManager::CameraManagerCtx* VideoManager::running_camera(uint8_t camera_type) {
    const auto found = _camera_managers.find(camera_type);
    if (found == _camera_managers.end() || (found->second.manager && found->second.manager->ended())) {
        return nullptr;
    }
    return &found->second;
}

// Answers the vehicle with what became of its message. Running cameras are tried first, then one
// that has stopped, then the queue; a type found nowhere is started with this message as its
// first.
VideoManager::Delivery VideoManager::handle_camera_message(const msgs::vorlan::camera_manager_message& message) {
    const ConstSlice<uint8_t> payload{message.message.data, message.message.len};
    const uint8_t type = message.camera_type;
    switch (forward(type, payload)) {
        case HandOver::ALL:
            return Delivery::DELIVERED;
        case HandOver::PART:
            return Delivery::PARTLY;
        case HandOver::NONE:
            break;
    }
    // No camera took it, and a message to all names no single camera that could be started for it.
    if (type == CAMERA_TYPE_ALL) {
        return Delivery::REFUSED;
    }
    if (_camera_managers.count(type) != 0) {
        // It is stopping, or it stopped on a failure and leaves the loop at
        // the next update.
        log_limited(log(), _refused_request_log, time_us(), spdlog::level::info,
                    "Camera with camera_type={}({}) stopped: the message is not taken", type, camera_type2str(type));
        return Delivery::REFUSED;
    }
    for (WaitingCamera& waiting : _waiting_cameras) {
        if (waiting.camera.camera_type != type) {
            continue;
        }
        // An empty message only asks for the camera, which is queued already, so nothing needs to
        // be kept.
        if (payload.len == 0) {
            return Delivery::WAITING;
        }
        if (waiting.messages.size() >= KEPT_MESSAGES) {
            log_limited(log(), _refused_request_log, time_us(), spdlog::level::warn,
                        "Camera with camera_type={}({}) is starting: {} messages wait for it already", type,
                        camera_type2str(type), KEPT_MESSAGES);
            return Delivery::REFUSED;
        }
        // The room is what earlier kept messages left: with a queue of 8 and 6 photos waiting, 2
        // more are kept. The count cannot exceed the queue, so the subtraction does not wrap.
        const auto [photos, left_out] = keep_photos(payload, CameraManager::PHOTO_QUEUE - waiting.photos, type);
        waiting.messages.emplace_back(_hand_over_buffer.data, _hand_over_buffer.data + _hand_over_buffer.len);
        waiting.photos += photos;
        // The camera is not built yet, so no manager is passed and the service factories give the
        // answer.
        const bool refused = refuses_state(payload, type, waiting.camera.camera.product_id, nullptr);
        return left_out || refused ? Delivery::PARTLY : Delivery::WAITING;
    }
    log_limited(log(), _auto_detect_log, time_us(), spdlog::level::info,
                "Auto-detected: camera_type={}({}) product_id=0x{:04X}", type, camera_type2str(type),
                message.camera_product_id);
    if (!activate_camera(type, message.camera_product_id, &_refused_request_log, payload)) {
        return Delivery::REFUSED;
    }
    return refuses_state(payload, type, message.camera_product_id, nullptr) ? Delivery::PARTLY : Delivery::WAITING;
}

// Hands the message to the one camera or to all running ones and sums up the results. Two cameras
// that take it whole and one that takes nothing make PART. Ended cameras are not counted, so they
// do not spoil ALL; with no camera reached the result is NONE.
VideoManager::HandOver VideoManager::forward(uint8_t camera_type, ConstSlice<uint8_t> payload) {
    size_t counts[3] = {};  // by HandOver
    for (auto& [type, context] : _camera_managers) {
        if ((camera_type == CAMERA_TYPE_ALL || type == camera_type) &&
            running_camera(static_cast<uint8_t>(type)) != nullptr) {
            ++counts[static_cast<size_t>(hand_over(context, payload))];
        }
    }
    const size_t all = counts[static_cast<size_t>(HandOver::ALL)];
    const size_t part = counts[static_cast<size_t>(HandOver::PART)];
    const size_t none = counts[static_cast<size_t>(HandOver::NONE)];
    if (all + part == 0) {
        return HandOver::NONE;
    }
    // A message for every camera is done only when each took all of it.
    return part == 0 && none == 0 ? HandOver::ALL : HandOver::PART;
}

// Tells whether the message holds a state the camera will not carry out; the first such state
// settles it. A built camera answers for itself. Before that, one refusing factory of the same
// product is enough. Records of other kinds and states that cannot be read do not count.
bool VideoManager::refuses_state(ConstSlice<uint8_t> payload, uint8_t camera_type, uint32_t product_id,
                                 const CameraManager* manager) const {
    bool refused = false;
    ::msgcodec::for_each_message(payload.data, payload.len, [&](const ::msgcodec::MessageInfo& info) {
        msgs::vorlan::camera_state state;
        if (refused || info.id != msgs::vorlan::camera_state::ID || !state.read_payload(info.data, info.size)) {
            return;
        }
        const std::optional<bool> built = manager != nullptr ? manager->refuses(state) : std::nullopt;
        if (built) {
            refused = *built;
            return;
        }
        // Not built yet: as its services' factories foresee.
        const auto factories = _service_factories.find(camera_type);
        if (factories == _service_factories.end()) {
            return;
        }
        for (const auto& factory : factories->second) {
            refused = refused || (factory->get_product_id() == product_id && factory->refuses(state));
        }
    });
    return refused;
}

// Passes a message to one camera, as far as its photo queue has room. With room for 1, a message
// of two photos sends the first and gives PART. A lone photo with no room sends nothing but is
// PART too, since it was left out and logged; NONE is for a closed camera or a failed send.
VideoManager::HandOver VideoManager::hand_over(CameraManagerCtx& context, ConstSlice<uint8_t> payload) {
    // A state the camera will not carry out still goes to it (its reports
    // name the flight it asks for, its services say why), but the message is
    // not taken whole.
    const bool refused =
        refuses_state(payload, context.camera.camera_type, context.camera.camera.product_id, context.manager.get());
    bool left_out = false;
    bool sent = false;
    // The camera manager says how many photos it has room for, and the lambda returns how many
    // were really sent. A failed send returns 0, so that photos which never reached the pipe take
    // up no room.
    const bool open = context.manager->hand_over([&](size_t photo_room) -> size_t {
        const auto [photos, any_left_out] = keep_photos(payload, photo_room, context.camera.camera_type);
        left_out = any_left_out;
        // An empty message is different: it has no records to lose and is still sent.
        if (_hand_over_buffer.len == 0 && payload.len != 0) {
            return 0;  // every record was a photo left out
        }
        sent = send_to_manager(context, 0, _hand_over_buffer.as_const());
        return sent ? photos : 0;
    });
    if (!open || (!sent && !left_out)) {
        return HandOver::NONE;
    }
    return left_out || !sent || refused ? HandOver::PART : HandOver::ALL;
}

// Forwards to running cameras only and never starts or queues one. A message to all cameras counts
// as forwarded even when none runs, and one taken in part counts as well.
bool VideoManager::find_manager_and_forward(const msgs::vorlan::camera_manager_message& message) {
    const HandOver reached = forward(message.camera_type, {message.message.data, message.message.len});
    if (message.camera_type != CAMERA_TYPE_ALL && reached == HandOver::NONE) {
        log().debug("Failed to find camera manager for camera {}", message.camera_type);
        return false;
    }
    return true;
}

// The frame only refers to the payload, which must stay in place until send_raw returns; for
// hand_over that is the shared buffer.
bool VideoManager::send_to_manager(CameraManagerCtx& context, uint8_t protocol, ConstSlice<uint8_t> payload) {
    net_device::Frame frame;
    frame.protocol = protocol;
    frame.src = PIPE_ADDRESS;
    frame.dst = net_device::MESSAGE_ADDR_BROADCAST;
    frame.data = payload;
    return context.pipe->send_raw(frame) == 0;
}

// Carries a camera's frame to the vehicle. The pipe it came through tells which camera sent it,
// and its type and product id are put on the message; a frame from an unknown device is dropped.
void VideoManager::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    for (auto& [type, context] : _camera_managers) {
        if (context.pipe.get() != &device) {
            continue;
        }
        msgs::vorlan::camera_manager_message message;
        message.camera_product_id = context.camera.camera.product_id;
        message.camera_type = context.camera.camera_type;
        message.message = {frame.data.data, static_cast<uint32_t>(frame.data.len)};
        (void)_guarantor.send_data(VEHICLE_PEER, CAMERA_MESSAGE_STREAM, PROTOCOL_COMPANION, message);
        return;
    }
}

// The record is serialized once and the same bytes go to every camera. The companion protocol
// number sets it apart from the vehicle's messages, which hand_over sends with protocol 0.
void VideoManager::update_time_offset(int64_t offset) {
    msgs::vorlan::time_offset message;
    message.time_offset = offset;
    uint8_t record[::msgcodec::HEADER_SIZE + msgs::vorlan::time_offset::FIXED_SIZE];
    const int n = ::msgcodec::serialize(message, record, sizeof(record));
    for (auto& [type, context] : _camera_managers) {
        send_to_manager(context, PROTOCOL_COMPANION, {record, static_cast<size_t>(n)});
    }
}

// Waits without a bound until every camera thread has ended.
void VideoManager::stop() { (void)stop_within(std::nullopt); }

// Stops the cameras and returns the names of those still running at the bound. Without a bound it
// goes straight to the joins and waits as long as they take. It may be called again, since a
// finished camera has its thread and manager cleared.
std::vector<std::string> VideoManager::stop_within(std::optional<int64_t> bound_us) {
    // All are told to stop before one is waited for, so cameras that need 2 s and 3 s take about 3
    // s together, not 5.
    for (auto& [type, context] : _camera_managers) {
        if (context.manager) {
            context.manager->stop();
        }
    }
    // The cameras stop side by side; a thread is joined once its camera has
    // done all its work, so that a pipeline that never lets its camera stop
    // holds no one past the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(bound_us.value_or(0));
    const auto all_ended = [this] {
        for (const auto& [type, context] : _camera_managers) {
            if (context.manager && context.thread && !context.manager->ended()) {
                return false;
            }
        }
        return true;
    };
    // Joining has no time limit, so the end of the cameras is polled instead. A bound of 0 skips
    // the wait and leaves behind whatever has not ended yet.
    while (bound_us && !all_ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> left;
    for (auto& [type, context] : _camera_managers) {
        if (bound_us && context.manager && context.thread && !context.manager->ended()) {
            // The program ends without it: the photos it holds are said.
            context.manager->give_up_photos(log(), "its camera did not stop within the program's stop");
            const uint8_t camera_type = context.camera.camera_type;
            left.push_back(fmt::format("camera_type={}({}) product_id=0x{:04X} (\"{}\")", camera_type,
                                       camera_type2str(camera_type), context.camera.camera.product_id,
                                       context.camera.camera.name));
            // Its thread and manager stay in the map, because the thread still uses them. The
            // destructor calls stop, which then waits for this camera without a bound.
            continue;
        }
        if (context.thread && context.thread->joinable()) {
            // The thread runs inside the manager, so it is joined before the manager is freed.
            context.thread->join();
        }
        context.thread.reset();
        if (context.manager) {
            context.manager.reset();
            spdlog::drop(context.logger_name);
        }
    }
    return left;
}

// The factory stays owned by this object; an unknown product id gives null.
const VideoSourceFactory* VideoManager::get_video_source_factory(uint32_t product_id) const {
    const auto it = _source_factories.find(product_id);
    return it != _source_factories.end() ? it->second.get() : nullptr;
}

// Returns the factories of the type for all products, in the order they were added, or an empty
// list. The pointers are borrowed and must not outlive this object.
std::vector<const VideoConsumerFactory*> VideoManager::get_video_service_factories(uint8_t camera_type) const {
    std::vector<const VideoConsumerFactory*> out;
    const auto it = _service_factories.find(camera_type);
    if (it != _service_factories.end()) {
        for (const auto& factory : it->second) {
            out.push_back(factory.get());
        }
    }
    return out;
}

}  // namespace orvanta::camera_manager
