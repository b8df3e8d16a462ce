#include "orvanta/camera_manager/video_manager/camera_manager.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/console/fatal_signal.h"
#include "orvanta/file/file.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/resources/resources.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

LoopWaker::LoopWaker() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

LoopWaker::~LoopWaker() {
    if (_fd >= 0) {
        close(_fd);
    }
}

void LoopWaker::wake() {
    if (_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(_fd, &one, sizeof(one));
    }
}

bool LoopWaker::is_fd_set(fd_set* set) { return event_system::fd_is_set_checked(_fd, set); }

void LoopWaker::register_fd(fd_set* read, fd_set*, fd_set*) {
    if (_fd >= 0) {
        event_system::add_fd_checked(_fd, read);
    }
}

void LoopWaker::on_event(uint8_t) {
    uint64_t count = 0;
    (void)!read(_fd, &count, sizeof(count));
}

CameraManager::CameraManager(std::unique_ptr<VideoSource>&& source,
                             std::unique_ptr<net_device::NetDevice>&& manager_pipe, std::string data_directory,
                             std::shared_ptr<spdlog::logger>&& logger, int64_t photo_time_offset)
    : CameraManager(Setup{}, std::move(manager_pipe), std::move(data_directory), std::move(logger), photo_time_offset) {
    set_source(std::move(source));
}

CameraManager::CameraManager(Setup setup, std::unique_ptr<net_device::NetDevice>&& manager_pipe,
                             std::string data_directory, std::shared_ptr<spdlog::logger>&& logger,
                             int64_t photo_time_offset)
    : _setup(std::move(setup)),
      _manager_pipe(std::move(manager_pipe)),
      _logger(std::move(logger)),
      _data_directory(std::move(data_directory)),
      _photo_time_offset(photo_time_offset) {
    _manager_pipe->set_handler(this);
    _event_entries.push_back(_manager_pipe.get());
}

CameraManager::~CameraManager() {
    for (ServiceContext& context : _services) {
        context.pipe->set_handler(nullptr);
    }
    _manager_pipe->set_handler(nullptr);
}

void CameraManager::set_source(std::unique_ptr<VideoSource>&& source) {
    _source = std::move(source);
    if (_source) {
        _source->set_handler(this);
    }
}

bool CameraManager::add_service(std::unique_ptr<VideoConsumer>&& service,
                                std::unique_ptr<net_device::NetDevice>&& pipe) {
    if (!_event_entries.push_back(pipe.get())) {
        return false;
    }
    pipe->set_handler(this);
    // The loop looks at the services' wishes again as soon as one changes.
    service->set_activity_listener([this] { _waker.wake(); });
    _services.push_back({std::move(service), std::move(pipe)});
    return true;
}

bool CameraManager::start_tasks(std::thread& photos) {
    // A thread or memory the system cannot give (an address-space or thread
    // limit) ends this camera, not the program; the tasks already started
    // are stopped with the others when the camera stops.
    if (!_source->start()) {
        _logger->critical("Failed to start the source task of camera {}", _source->get_name());
        return false;
    }
    for (ServiceContext& context : _services) {
        if (!context.service->start()) {
            _logger->critical("Failed to start the {} task of camera {}", context.service->get_name(),
                              _source->get_name());
            return false;
        }
    }
    try {
        photos = std::thread([this] {
            guard_thread_stack();
            photo_thread();
        });
    } catch (const std::exception& e) {
        _logger->critical("Failed to start the photo task of camera {}: {}", _source->get_name(), e.what());
        return false;
    }
    return true;
}

bool CameraManager::build() {
    if (_setup) {
        try {
            if (!_setup(*this)) {
                return false;
            }
        } catch (const std::exception& e) {
            // No memory for it, or a library's refusal: this camera alone.
            _logger->critical("Failed to build the camera: {}", e.what());
            return false;
        }
    }
    return _source != nullptr;
}

void CameraManager::run() {
    _event_processor.add_entry(&_waker);
    const bool built = build();
    _built.store(built, std::memory_order_release);
    for (event_system::EventLoopEntry* entry : _event_entries) {
        _event_processor.add_entry(entry);
    }
    std::thread photos;
    bool started = false;
    if (built) {
        try {
            started = start_tasks(photos);
        } catch (const std::exception& e) {
            _logger->critical("Failed to start the tasks of camera {}: {}", _source->get_name(), e.what());
        }
    }
    while (started && !_stop_requested.load() && !_source_ended.load()) {
        bool active = false;
        for (const ServiceContext& context : _services) {
            if (context.service->is_active()) {
                active = true;
                break;
            }
        }
        if (active) {
            _source->resume_video();
        } else {
            _source->pause_video();
        }
        // Nothing thrown may end the camera's thread (and the program): a
        // message whose handling fails (no memory for it) is lost with a
        // line, at most once a second, and the camera goes on.
        c_callbacks::guarded(
            "camera manager pass", [this] { _event_processor.process(_pass_limit_us); },
            [this](const char* what) {
                log_limited(*_logger, _pass_failure_log, time_us(), spdlog::level::err,
                            "The camera's message handling failed and goes on: {}", what);
            });
    }
    const bool orderly = started && _stop_requested.load() && !_source_ended.load();
    if (!orderly && !_stop_requested.load()) {
        _failed.store(true);
        if (built) {
            _logger->error("Camera {} stopped: its streaming and recording end, the other cameras go on",
                           _source->get_name());
        }
    }
    {
        std::lock_guard<std::mutex> lock(_photo_mutex);
        _photos_left_reason = built ? "the camera stopped" : "the camera could not be launched";
    }
    close_intake();
    if (orderly) {
        finish_photos();
    }

    // The source first: once its task has returned no frame reaches the
    // services, which can then be stopped in turn.
    if (_source) {
        stop_task(*_source);
    }
    for (ServiceContext& context : _services) {
        stop_task(*context.service);
    }
    {
        std::lock_guard<std::mutex> lock(_photo_mutex);
        _photo_thread_stop = true;
    }
    _photo_condition.notify_all();
    if (photos.joinable()) {
        photos.join();
    } else {
        // A camera that could not be built is the video manager's news, as
        // its launch is.
        name_photos_left(built ? *_logger : *spdlog::default_logger_raw(), _photos_left_reason);
    }
    // What the services said last (their final state reports) goes up to
    // the video manager.
    for (ServiceContext& context : _services) {
        context.pipe->on_event(net_device::EVENT_READABLE);
    }
    _ended.store(true);
}

std::optional<bool> CameraManager::refuses(const msgs::vorlan::camera_state& state) const {
    if (!_built.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    for (const ServiceContext& context : _services) {
        if (context.service->refuses(state)) {
            return true;
        }
    }
    return false;
}

void CameraManager::close_intake() {
    {
        std::lock_guard<std::mutex> lock(_intake_mutex);
        _intake_open = false;
    }
    // Whatever the video manager handed over before is in the pipe by now:
    // its photos are queued (and then taken or named), its other records
    // reach the services before they stop.
    _manager_pipe->on_event(net_device::EVENT_READABLE);
}

void CameraManager::finish_photos() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(_photo_finish_bound_us);
    std::unique_lock<std::mutex> lock(_photo_mutex);
    (void)_photo_condition.wait_until(lock, deadline, [this] { return _photo_requests.empty() && !_photo_busy; });
}

bool CameraManager::hand_over(const std::function<size_t(size_t photo_room)>& deliver) {
    std::lock_guard<std::mutex> lock(_intake_mutex);
    if (!_intake_open) {
        return false;
    }
    const size_t held = _photos_held.load();
    const size_t sent = deliver(held < PHOTO_QUEUE ? PHOTO_QUEUE - held : 0);
    _photos_held.fetch_add(sent);
    return true;
}

void CameraManager::release_photo() {
    // Photos that came down the pipe without the hand-over (a test's) were
    // never counted.
    size_t held = _photos_held.load();
    while (held > 0 && !_photos_held.compare_exchange_weak(held, held - 1)) {
    }
}

void CameraManager::stop() {
    _stop_requested.store(true);
    _waker.wake();
}

void CameraManager::on_source_end() {
    _source_ended.store(true);
    _waker.wake();
}

void CameraManager::on_video_frame(int64_t timestamp_us, image::Image& image) {
    GstBuffer* buffer = gst::image_as_gst_buffer(image);
    if (buffer == nullptr) {
        return;
    }
    // A shared buffer becomes a new buffer over the same memory; the pixels
    // are not copied.
    buffer = GST_BUFFER_CAST(gst_mini_object_make_writable(GST_MINI_OBJECT_CAST(buffer)));
    int64_t offset;
    {
        std::lock_guard<std::mutex> lock(_time_offset_mutex);
        offset = _time_offset;
    }
    for (ServiceContext& context : _services) {
        context.service->push_frame(timestamp_us - offset, buffer);
    }
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(buffer));
}

void CameraManager::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    if (&device != _manager_pipe.get()) {
        net_device::Frame up = frame;
        up.src = _manager_pipe->get_address();
        (void)_manager_pipe->send_raw(up);
        return;
    }
    // Every record of the vehicle's message, in order: photos and time
    // offsets here, the rest (camera states among them) to the services in
    // one frame. A record cut short ends the walk.
    _service_records.clear();
    ::msgcodec::for_each_message(frame.data.data, frame.data.len, [this](const ::msgcodec::MessageInfo& info) {
        switch (info.id) {
            case msgs::vorlan::take_photo::ID:
                queue_photo(info);
                break;
            case msgs::vorlan::time_offset::ID: {
                msgs::vorlan::time_offset message;
                if (!message.read_payload(info.data, info.size)) {
                    _logger->error("Failed to parse time_offset message");
                    break;
                }
                std::lock_guard<std::mutex> lock(_time_offset_mutex);
                _time_offset = message.time_offset;
                break;
            }
            default: {
                // The pipe's frames are at most as long as this buffer.
                const size_t n = ::msgcodec::HEADER_SIZE + info.size;
                if (_service_records.room() >= n) {
                    memcpy(_service_records.data + _service_records.len, info.data - ::msgcodec::HEADER_SIZE, n);
                    _service_records.len += n;
                }
                break;
            }
        }
    });
    if (_service_records.len == 0) {
        return;
    }
    for (ServiceContext& context : _services) {
        if (!context.service->reads_its_pipe()) {
            continue;
        }
        net_device::Frame down = frame;
        down.src = context.pipe->get_address();
        down.data = ConstSlice<uint8_t>{_service_records.data, _service_records.len};
        (void)context.pipe->send_raw(down);
    }
}

void CameraManager::queue_photo(const ::msgcodec::MessageInfo& info) {
    msgs::vorlan::take_photo request;
    if (!request.read_payload(info.data, info.size)) {
        log_limited(*_logger, _bad_photo_request_log, time_us(), spdlog::level::err,
                    "Failed to parse take_photo command");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_photo_mutex);
        if (_photo_requests.room() == 0) {
            // Never through the video manager, which hands over no more than
            // the queue holds: every photo it handed over is named.
            _logger->error("Photo {} not taken: {} photos are waiting already", request.photo_id, PHOTO_QUEUE);
            release_photo();
            return;
        }
        _photo_requests.push(request);
    }
    _photo_condition.notify_all();
}

void CameraManager::name_photos_left(spdlog::logger& logger, const char* reason) {
    std::lock_guard<std::mutex> lock(_photo_mutex);
    msgs::vorlan::take_photo left;
    while (_photo_requests.pop(left)) {
        logger.error("Photo {} not taken: {}", left.photo_id, reason);
        release_photo();
    }
}

void CameraManager::give_up_photos(spdlog::logger& logger, const char* reason) {
    {
        std::lock_guard<std::mutex> lock(_photo_mutex);
        if (_photo_busy) {
            logger.error("Photo {} not taken: {}", _photo_taken_now, reason);
        }
    }
    name_photos_left(logger, reason);
}

void CameraManager::photo_thread() {
    std::unique_lock<std::mutex> lock(_photo_mutex);
    for (;;) {
        _photo_condition.wait(lock, [this] { return !_photo_requests.empty() || _photo_thread_stop; });
        if (_photo_thread_stop) {
            // The camera stops: what was asked and not taken is said, each.
            msgs::vorlan::take_photo left;
            while (_photo_requests.pop(left)) {
                _logger->error("Photo {} not taken: {}", left.photo_id, _photos_left_reason);
                release_photo();
            }
            return;
        }
        msgs::vorlan::take_photo request;
        (void)_photo_requests.pop(request);
        _photo_busy = true;
        _photo_taken_now = request.photo_id;
        // Requests that come meanwhile queue up behind this one.
        lock.unlock();
        try {
            (void)take_photo(request);
        } catch (const std::exception& e) {
            _logger->error("Photo {} not taken: {}", request.photo_id, e.what());
        } catch (...) {
            _logger->error("Photo {} not taken", request.photo_id);
        }
        lock.lock();
        _photo_busy = false;
        release_photo();
        // An orderly stop waits for the queue to run dry.
        _photo_condition.notify_all();
    }
}

namespace {

// Switches the source back to live video however the photo ends.
class TriggeredModeGuard {
public:
    explicit TriggeredModeGuard(VideoSource& source) : _source(source) {}
    ~TriggeredModeGuard() { (void)_source.set_triggered_mode(false); }
    TriggeredModeGuard(const TriggeredModeGuard&) = delete;
    TriggeredModeGuard& operator=(const TriggeredModeGuard&) = delete;

private:
    VideoSource& _source;
};

}  // namespace

int CameraManager::take_photo(const msgs::vorlan::take_photo& request) {
    if (_source->set_triggered_mode(true) != 0) {
        _logger->warn("Photo {} not taken: the camera does not support taking images", request.photo_id);
        return -1;
    }
    TriggeredModeGuard back_to_video(*_source);
    _logger->info("Taking photo {} in triggered mode", request.photo_id);
    int64_t timestamp = 0;
    std::unique_ptr<image::Image> image = _source->take_photo(timestamp);
    timestamp += _photo_time_offset;
    if (!image) {
        _logger->error("Photo {} not taken: the camera gave no picture", request.photo_id);
        return -1;
    }
    add_att_pos_meta(*image, timestamp);
    if (!save_image(*image, request.ornet_addr, request.flight_id, _source->get_camera_type(), request.photo_id,
                    time_utc_us())) {
        _logger->error("Photo {} not taken: it could not be saved", request.photo_id);
        return -1;
    }
    return 0;
}

bool CameraManager::save_image(const image::Image& image, uint32_t ornet_address, uint32_t flight_id,
                               uint8_t camera_type, uint32_t photo_id, int64_t utc_us) {
    const std::optional<std::string> directory = get_images_path(_data_directory, ornet_address, flight_id, camera_type);
    if (!directory) {
        _logger->error("Failed to get image save directory!");
        return false;
    }
    char id[16];
    snprintf(id, sizeof(id), "%05u", photo_id);
    const std::string path = *directory + "/" + id + "." + format_timestamp(utc_us);
    std::string error;
    const bool written = write_image(image, path, &error);
    if (!written) {
        _logger->error("Failed to write image {}.oraw: {}", path, error);
    }
    return written;
}

std::optional<std::string> CameraManager::get_images_path(const std::string& base, uint32_t ornet_address,
                                                          uint32_t flight_id, uint8_t camera_type) {
    char flight[128];
    const size_t n = resources::get_flight_directory(flight, sizeof(flight), ornet_address, flight_id, base.c_str());
    if (n >= sizeof(flight)) {
        // A cut directory would put the photo somewhere else.
        _logger->error("Failed to create images directory under {}: the name is longer than {} characters", base,
                       sizeof(flight) - 1);
        return std::nullopt;
    }
    const std::string directory =
        (std::filesystem::path(flight) / "photo" / std::to_string(static_cast<unsigned>(camera_type))).string();
    std::error_code ec;
    if (std::filesystem::exists(directory, ec)) {
        if (directory != _cleaned_photo_directory) {
            // What a photo cut short by a crash or a kill left, hidden, goes.
            filesystem::remove_stale_temporaries(directory.c_str(), "*.oraw");
            _cleaned_photo_directory = directory;
        }
        return directory;
    }
    _logger->info("Creating images directory: {}", directory);
    ec.clear();
    std::filesystem::create_directories(directory, ec);
    if (ec || !std::filesystem::is_directory(directory, ec)) {
        _logger->error("Failed to create images directory {}: {}", directory,
                       ec ? ec.message() : std::string("not a directory"));
        return std::nullopt;
    }
    return directory;
}

bool CameraManager::write_image(const image::Image& image, const std::string& path, std::string* error) {
    // The image library writes it under a hidden temporary name, syncs it and
    // renames it: whoever looks at the photo directory (the file
    // synchronisation) never sees half a photo, and a photo said taken is on
    // the disk whole after a power cut.
    const std::string file = path + ".oraw";
    errno = 0;
    if (image.write_file(file) != 0) {
        // The image library refuses an image it cannot encode before it
        // touches the disk; otherwise the system said why.
        if (error != nullptr) {
            *error = errno != 0 ? strerror(errno) : "the image cannot be written as a raw image file";
        }
        return false;
    }
    // A photo whose bits cannot be set is kept: it is written and readable by
    // its owner.
    (void)set_image_permissions(file);
    return true;
}

bool CameraManager::set_image_permissions(const std::string& path) {
    std::error_code ec;
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                     std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) {
        spdlog::warn("Failed to set permissions of {}: {}", path, ec.message());
        return false;
    }
    return true;
}

std::string CameraManager::format_timestamp(int64_t utc_us) {
    const int64_t seconds = utc_us / 1000000;
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    const int millis = static_cast<int>((utc_us - seconds * 1000000) / 1000);
    char text[128];
    snprintf(text, sizeof(text), "%04i%02i%02i_%02i%02i%02i_%03i", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

void CameraManager::add_att_pos_meta(image::Image& image, int64_t timestamp_us) {
    namespace meta = image::metadata;
    image.metadata[meta::CAM_ROLL] = 0;
    image.metadata[meta::CAM_PITCH] = 0;
    image.metadata[meta::CAM_YAW] = 0;
    image.metadata[meta::CAM_ATT_Q] = nlohmann::json::array({0, 0, 0, 0});
    image.metadata[meta::CAM_LAT] = 0;
    image.metadata[meta::CAM_LON] = 0;
    image.metadata[meta::CAM_ALT_EL] = 0;
    image.metadata[meta::TIMESTAMP] = timestamp_us;
}

}  // namespace orvanta::camera_manager
