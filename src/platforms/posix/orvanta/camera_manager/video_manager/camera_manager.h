#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/camera_interfaces/video_source.h"
#include "orvanta/console/console.h"
#include "orvanta/containers/ring_buffer.h"
#include "orvanta/containers/slice.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::camera_manager {

// Wakes a select loop from another thread: an eventfd in the loop.
class LoopWaker : public event_system::EventLoopEntry {
public:
    LoopWaker();
    ~LoopWaker() override;
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;

    void wake();

    bool is_fd_set(fd_set* set) override;
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    // Reads the counter so that select does not report the descriptor again.
    void on_event(uint8_t flags) override;

private:
    int _fd;
};

// Runs one camera on a thread of its own: its source, its services (each
// behind a pipe pair) and its photo thread. It relays messages between the
// video manager and the services, hands every live frame to the services,
// pauses the source while no service wants frames, and takes photos.
class CameraManager : public VideoSourceHandler, public net_device::NetDeviceMessageHandlerI {
public:
    // At most this many event entries: the manager pipe and the services'
    // pipes, so at most 11 services.
    static constexpr size_t MAX_EVENT_ENTRIES = 12;
    // Longest pass of the manager loop.
    static constexpr long PASS_LIMIT_US = 1000000;
    // Photos a camera holds at once: asked for and not yet taken, the one
    // being taken included.
    static constexpr size_t PHOTO_QUEUE = 8;
    // An orderly stop takes the photos asked for before it, for at most this
    // long; those left are named.
    static constexpr int64_t PHOTO_FINISH_BOUND_US = 5000000;

    struct ServiceContext {
        std::unique_ptr<VideoConsumer> service;
        std::unique_ptr<net_device::NetDevice> pipe;  // the manager's end, own address 255
    };

    // Builds the camera's source and services on the camera's own thread,
    // before it runs (set_source, add_service): false, after its lines, when
    // the camera cannot run.
    using Setup = std::function<bool(CameraManager&)>;

    CameraManager(std::unique_ptr<VideoSource>&& source, std::unique_ptr<net_device::NetDevice>&& manager_pipe,
                  std::string data_directory, std::shared_ptr<spdlog::logger>&& logger, int64_t photo_time_offset);
    // A camera whose source and services `setup` makes when run starts, so
    // that the thread that launches it does not wait for them.
    CameraManager(Setup setup, std::unique_ptr<net_device::NetDevice>&& manager_pipe, std::string data_directory,
                  std::shared_ptr<spdlog::logger>&& logger, int64_t photo_time_offset);
    ~CameraManager() override;
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // During the set-up, before the source's task starts.
    void set_source(std::unique_ptr<VideoSource>&& source);
    // False, taking nothing, once the event entries are full.
    bool add_service(std::unique_ptr<VideoConsumer>&& service, std::unique_ptr<net_device::NetDevice>&& pipe);

    // The manager thread: builds the camera when it was given a set-up,
    // starts the source, the services and the photo thread, then serves the
    // pipes until stop() or until the source ends by itself (its camera
    // failed). Then it takes no more messages: what is in its pipe is acted
    // on; after a stop() the photos asked for are taken (for at most the
    // finishing bound). Then it stops the source (no frame reaches the
    // services afterwards), the services (a recording is finished, and each
    // service's last state report goes up the pipe) and the photo thread, and
    // returns; every photo not taken is named. A camera that cannot be built,
    // or a task that cannot be started, ends the camera the same way, with a
    // critical line naming it.
    void run();
    // Asks run to end and wakes its loop at once; any thread.
    void stop();
    // run has done all its work (any thread): the camera has stopped.
    bool ended() const { return _ended.load(); }
    // The camera stopped by itself: its source failed, it could not be built
    // or a task could not start.
    bool failed() const { return _failed.load(); }

    // Whether the camera's services refuse what the state asks of them
    // (VideoConsumer::refuses); none while the camera is being built. Any
    // thread.
    std::optional<bool> refuses(const msgs::vorlan::camera_state& state) const;

    // The video manager's hand-over of a vehicle message (any thread but the
    // camera's): `deliver` runs with the number of photos the camera can
    // still take in, sends what it hands on down the pipe, and returns how
    // many photos that holds; from then on they count as held. False, and
    // `deliver` is not run, once the camera has begun to stop: nothing sent
    // before that is left unread.
    bool hand_over(const std::function<size_t(size_t photo_room)>& deliver);

    void on_source_end() override;

    void on_video_frame(int64_t timestamp_us, image::Image& image) override;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    // Takes and saves one photo: 0, or -1 on failure (a line names the photo
    // and why).
    int take_photo(const msgs::vorlan::take_photo& request);
    bool save_image(const image::Image& image, uint32_t ornet_address, uint32_t flight_id, uint8_t camera_type,
                    uint32_t photo_id, int64_t utc_us);
    // The photo directory <base>/<address>/<flight>/photo/<type>, created when
    // missing; the first time it is named, the temporaries of photos whose
    // process ended before they were in place go.
    std::optional<std::string> get_images_path(const std::string& base, uint32_t ornet_address, uint32_t flight_id,
                                               uint8_t camera_type);
    // Writes "<path>.oraw" whole and synced (image::Image::write_file) with
    // the permission bits 0644; on failure, leaves no file and tells why in
    // `error` when given.
    static bool write_image(const image::Image& image, const std::string& path, std::string* error = nullptr);
    // False (with a warning on the default logger) when the bits cannot be set.
    static bool set_image_permissions(const std::string& path);
    // "YYYYMMDD_HHMMSS_mmm" of a UTC time.
    static std::string format_timestamp(int64_t utc_us);
    void add_att_pos_meta(image::Image& image, int64_t timestamp_us);

    // For a camera left as it stands at the program's end (it did not stop
    // within the stop's bound): names the photo being taken and every photo
    // queued, none of which will now be taken, and empties the queue. Any
    // thread; the lines go to `logger`.
    void give_up_photos(spdlog::logger& logger, const char* reason);

    // For tests: how long an orderly stop takes photos.
    void set_photo_finish_bound_us(int64_t bound_us) { _photo_finish_bound_us = bound_us; }
    // For tests, before run: the longest pass of the loop.
    void set_pass_limit_us(long limit_us) { _pass_limit_us = limit_us; }

private:
    void photo_thread();
    void queue_photo(const ::msgcodec::MessageInfo& info);
    // Names every photo still queued, with the reason it is not taken.
    void name_photos_left(spdlog::logger& logger, const char* reason);
    // A held photo is done with (taken, failed or named).
    void release_photo();
    // Stops taking messages and acts on those already in the pipe.
    void close_intake();
    // After a stop(): lets the photo thread take what is queued, within the
    // finishing bound.
    void finish_photos();
    // Starts the source, the services and the photo thread: false, after a
    // critical line naming the task, when one cannot start.
    bool start_tasks(std::thread& photos);
    // Builds the camera through the set-up: false when it cannot run.
    bool build();

    Setup _setup;
    std::unique_ptr<VideoSource> _source;
    std::unique_ptr<net_device::NetDevice> _manager_pipe;
    std::shared_ptr<spdlog::logger> _logger;
    std::vector<ServiceContext> _services;
    int64_t _time_offset = 0;
    std::string _data_directory;
    SliceAlloc<event_system::EventLoopEntry*, MAX_EVENT_ENTRIES> _event_entries;
    // The pipes and the waker.
    event_system::EventProcessorAlloc<MAX_EVENT_ENTRIES + 1> _event_processor;
    std::mutex _time_offset_mutex;
    std::mutex _photo_mutex;
    std::condition_variable_any _photo_condition;
    // Taken in order by the photo thread; guarded by the photo mutex.
    RingBufferAlloc<msgs::vorlan::take_photo, PHOTO_QUEUE> _photo_requests;
    bool _photo_busy = false;  // a photo is being taken; guarded by the photo mutex
    uint32_t _photo_taken_now = 0;  // the one being taken; guarded by the photo mutex
    int64_t _photo_time_offset;
    int64_t _photo_finish_bound_us = PHOTO_FINISH_BOUND_US;
    long _pass_limit_us = PASS_LIMIT_US;
    // The photo directory last named: its stale temporaries are gone. Used
    // by the photo thread only.
    std::string _cleaned_photo_directory;

    LoopWaker _waker;
    std::atomic<bool> _stop_requested{false};
    std::atomic<bool> _source_ended{false};
    std::atomic<bool> _ended{false};
    std::atomic<bool> _failed{false};
    // Set once the services are made; they stay as they are from then on.
    std::atomic<bool> _built{false};
    bool _photo_thread_stop = false;  // guarded by the photo mutex
    // Why the photos left when the photo thread stops are not taken.
    const char* _photos_left_reason = "the camera stopped";  // guarded by the photo mutex
    // The hand-over from the video manager: open until the camera begins to
    // stop; the photos handed over and not yet done with.
    std::mutex _intake_mutex;
    bool _intake_open = true;  // guarded by the intake mutex
    std::atomic<size_t> _photos_held{0};
    // A photo request from the vehicle that cannot be read: a line a second.
    LogLimiter _bad_photo_request_log;
    LogLimiter _pass_failure_log;
    // The records of one vehicle frame that go on to the services.
    SliceAlloc<uint8_t, 1024> _service_records;
};

}  // namespace orvanta::camera_manager
