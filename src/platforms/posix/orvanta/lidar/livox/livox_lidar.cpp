/*
 * Brings a Livox lidar from its first broadcast to a stream of point batches for a LidarHandler.
 * The constructor starts the SDK through init, and from then on the SDK's threads drive the work:
 * a broadcast fills the device's entry in _devices, a connect or state event leads to configure,
 * and the answers clear bits in the entry's pending word until the last one starts sampling.
 * Packets then pass from on_lidar_data_static to on_lidar_data, which drops them until sync_time
 * has stored an offset. Callbacks without a user pointer find their source through g_lidars.
 */
#include "orvanta/lidar/livox/livox_lidar.h"

#include <cstring>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::lidar {

using namespace livox_sdk;

// Holds one source at a time, and the first to register keeps it: init swaps itself in against
// null and the destructor swaps itself out against its own address. A second source neither takes
// over the broadcast and state callbacks nor clears them when it goes.
std::atomic<LivoxLidar*> LivoxLidar::g_lidars{nullptr};

namespace {

// Packet data types: returns per slot.
int returns_per_slot(uint8_t data_type) {
    // Returns lie one after another in the packet, so this number is also the stride from slot to
    // slot in on_lidar_data. Zero means the layout is not decoded there and the packet gives no
    // points.
    switch (data_type) {
        case 2:
            return 1;
        case 4:
            return 2;
        case 7:
            return 3;
        default:
            return 0;
    }
}

constexpr uint8_t TIMESTAMP_TYPE_SYNCED = 4;
constexpr uint8_t DEVICE_TYPE_HUB = 0;
// configure waits for this state: a connected device that reports another one stays DEVICE_ON
// until a later event brings it.
constexpr uint32_t DEVICE_STATE_NORMAL = 1;
constexpr uint8_t RETURN_MODE = 3;

// The broadcast code as text: at most 16 characters, NUL-terminated or not.
std::string_view code_of(const char (&code)[kBroadcastCodeSize]) {
    return std::string_view(code, strnlen(code, kBroadcastCodeSize));
}

// The pointer is the `this` handed over with the command or the registration, so a source has to
// outlive the SDK's run.
LivoxLidar* source_of(void* user) { return static_cast<LivoxLidar*>(user); }

// The SDK's threads call the callbacks: nothing may be thrown into them. A
// callback whose work fails (no memory for a line or a batch) loses that
// work, with a line at most once a second, and the SDK goes on.
template <typename Body>
void sdk_callback(const char* name, Body&& body) {
    // One limiter per callback, not one for all: each caller passes its own lambda type, so each
    // gets its own instantiation and its own static. A flood of failing packets therefore cannot
    // silence the line of a failing broadcast.
    static LogLimiter lines;
    c_callbacks::guarded(name, std::forward<Body>(body), [name](const char* what) {
        log_limited(*spdlog::default_logger_raw(), lines, time_us(), spdlog::level::err,
                    "{}: The SDK's {} callback failed and goes on: {}", LivoxLidar::_name, name, what);
    });
}

// Clock arithmetic in microseconds, wrapping: the vehicle's time comes from
// the wire and may lie anywhere in 64 bits. For clocks that are near each
// other the results are the plain ones; for others they are defined.
int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Wrapping loses nothing here: sync_time stores clock - vehicle, and on_lidar_data later takes
// that from a newer clock, so the wraps cancel and the result is the vehicle's time plus the time
// passed since.
int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

// The result of init is dropped, so a failed start does not throw; is_initialised() tells whether
// the SDK runs. init belongs in the body, after the members are built, because callbacks may
// arrive before the constructor returns.
LivoxLidar::LivoxLidar(const std::shared_ptr<LidarHandler>& handler, std::function<int64_t()> clock)
    : _handler(handler), _clock(clock ? std::move(clock) : std::function<int64_t()>([] { return time_us(); })) {
    (void)init();
}

LivoxLidar::~LivoxLidar() {
    // False after a failed start and also after deinit: in both cases the SDK is not stopped again
    // and the handler hears nothing.
    if (_initialised) {
        stop_sdk();
    } else {
        spdlog::error("{}: LiDAR data source is not exit", _name);
    }
    // No callback comes after Uninit, so nothing can reach this source any
    // more: a later source (a replaced driver) may register.
    LivoxLidar* self = this;
    // A failed exchange writes the value it found into its first argument, hence the local copy of
    // `this`. It fails when another source holds the entry, which then stays as it is.
    g_lidars.compare_exchange_strong(self, nullptr);
}

// The handler learns of the driver only after Start has succeeded, so a failed start leaves its
// state as it was. Both failure paths undo the SDK with Uninit and leave _initialised false, so a
// later call runs the whole sequence again.
int LivoxLidar::init() {
    if (_initialised) {
        spdlog::warn("{}: LiDAR data source is already inited!", _name);
        return 0;
    }
    if (!Init()) {
        Uninit();
        spdlog::error("{}: Livox-SDK init fail!", _name);
        return -1;
    }
    LivoxSdkVersion version{};
    GetLivoxSdkVersion(&version);
    spdlog::info("{}: Livox SDK version {}.{}.{}", _name, version.major, version.minor, version.patch);
    // The callbacks and the g_lidars entry are in place before Start, since the SDK's threads may
    // report a broadcast as soon as they run, and one that finds no source is dropped.
    SetBroadcastCallback(&LivoxLidar::on_device_broadcast_static);
    SetDeviceStateUpdateCallback(&LivoxLidar::on_device_change_static);
    LivoxLidar* none = nullptr;
    g_lidars.compare_exchange_strong(none, this);
    if (!Start()) {
        Uninit();
        spdlog::error("{}: Livox-SDK start fail!", _name);
        return -1;
    }
    _initialised = true;
    spdlog::info("{}: Livox-SDK init success!", _name);
    _handler->on_init("Livox", "AVIA");
    return 0;
}

// Leaves g_lidars alone: a stopped source stays registered until it is destroyed.
int LivoxLidar::deinit() {
    if (!_initialised) {
        spdlog::error("{}: LiDAR data source is not exit", _name);
        return -1;
    }
    stop_sdk();
    return 0;
}

void LivoxLidar::stop_sdk() {
    // First, so that no packet is still on its way to the handler when on_deinit is called.
    Uninit();
    spdlog::info("{}: Livox SDK Deinit complete!", _name);
    // Stopped once: destroying the source after deinit reports nothing again.
    _initialised = false;
    _handler->on_deinit();
}

// The offset is what to take from this machine's clock to get the vehicle's. With the clock at 9
// 000 000 and a vehicle time of 4 000 000 it is 5 000 000, so a packet handled at clock 9 250 000
// sees the vehicle at 4 250 000.
void LivoxLidar::sync_time(int64_t vehicle_time_us) {
    const int64_t offset = wrapping_sub(_clock(), vehicle_time_us);
    _time_offset.store(offset);
    if (!_offset_valid.load()) {
        spdlog::info("{}: Livox set time offset: {}", _name, offset);
    }
    // Stored after the offset: a packet that sees the flag sees an offset.
    _offset_valid.store(true);
    _handler->on_time_sync_change(true);
}

void LivoxLidar::on_device_broadcast_static(const BroadcastDeviceInfo* info) {
    sdk_callback("Livox broadcast", [&] {
        LivoxLidar* self = g_lidars.load();
        if (info == nullptr || self == nullptr) {
            return;
        }
        self->on_device_broadcast(*info);
    });
}

void LivoxLidar::on_device_broadcast(const BroadcastDeviceInfo& info) {
    if (info.dev_type == DEVICE_TYPE_HUB) {
        spdlog::error("In lidar mode, couldn't connect a hub : {}", code_of(info.broadcast_code));
        return;
    }
    uint8_t handle = 0;
    const livox_status result = AddLidarToConnect(info.broadcast_code, &handle);
    // The handle indexes _devices, so one past the table is refused even when the SDK has accepted
    // the device.
    if (result != kStatusSuccess || handle >= MAX_DEVICES) {
        spdlog::error("Add lidar to connect is failed: res = {}, handle = {} ", result, handle);
        return;
    }
    SetDataCallback(handle, &LivoxLidar::on_lidar_data_static, this);
    Device& device = _devices[handle];
    device.handle = handle;
    // DEVICE_OFF lets the next connect event store the device's info and move the entry to
    // DEVICE_ON. The settings below are kept in the entry because configure and the retries read
    // them from there.
    device.connect_state = DEVICE_OFF;
    device.return_mode = RETURN_MODE;
    // Zero makes send_coordinate ask for Cartesian coordinates, which the x, y, z decoding in
    // on_lidar_data relies on.
    device.coordinate = 0;
    device.imu_rate = 0;
}

void LivoxLidar::on_device_change_static(const DeviceInfo* info, DeviceEvent event) {
    sdk_callback("Livox device state", [&] {
        LivoxLidar* self = g_lidars.load();
        if (info == nullptr || self == nullptr || info->handle >= MAX_DEVICES) {
            return;
        }
        self->on_device_change(*info, event);
    });
}

void LivoxLidar::on_device_change(const DeviceInfo& info, DeviceEvent event) {
    const uint8_t handle = info.handle;
    Device& device = _devices[handle];
    switch (event) {
        case kEventConnect:
            QueryDeviceInformation(handle, &LivoxLidar::device_information_cb, this);
            // A repeated connect event keeps the state and the info that the entry already has.
            if (device.connect_state == DEVICE_OFF) {
                device.connect_state = DEVICE_ON;
                device.info = info;
            }
            spdlog::warn("Lidar sn: [{}] Connect!!!", code_of(info.broadcast_code));
            break;
        case kEventDisconnect:
            device.connect_state = DEVICE_OFF;
            spdlog::warn("Lidar sn: [{}] Disconnect!!!", code_of(info.broadcast_code));
            break;
        case kEventStateChange:
            device.info = info;
            spdlog::warn("Lidar sn: [{}] StateChange!!!", code_of(info.broadcast_code));
            break;
    }
    // A device being configured or sampling stops here: its state change refreshes the info but
    // sends no second round of commands. After a failed sampling start the entry is back at
    // DEVICE_ON, so the next state change passes and configures it again.
    if (device.connect_state != DEVICE_ON) {
        return;
    }
    spdlog::info("Device Working State {}", device.info.state);
    // The one status field is read as progress while the state is 0 and as an error code
    // otherwise.
    if (device.info.state == 0) {
        spdlog::info("Device State Change Progress {}", device.info.status);
    } else {
        spdlog::info("Device State Error Code {:08x}", device.info.status);
    }
    spdlog::info("Device feature {}", device.info.feature);
    // Set before the state check, so a device that is not yet in the normal state can report its
    // errors too.
    SetErrorMessageCallback(handle, &LivoxLidar::lidar_error_status_cb);
    if (device.info.state != DEVICE_STATE_NORMAL) {
        return;
    }
    configure(device);
}

// The device type decides the commands: type 1 gets the coordinate system alone, type 6 also the
// return mode, others the IMU rate as well. For type 3 the word becomes 4 | 2 | 8 = 14; answers in
// the order sent leave 10, then 8, then 0, and the last one starts sampling.
void LivoxLidar::configure(Device& device) {
    device.connect_state = DEVICE_CONFIGURING;
    // Every bit is marked before the first command leaves, so an early
    // answer cannot start sampling while another command is still to go.
    const uint8_t type = device.info.type;
    uint32_t pending = PENDING_COORDINATE;
    if (type != 1) {
        pending |= PENDING_RETURN_MODE;
    }
    if (type != 1 && type != 6) {
        pending |= PENDING_IMU_RATE;
    }
    device.pending.fetch_or(pending);
    send_coordinate(device);
    // Asks the local copy, because device.pending may already be changing under the answers.
    if ((pending & PENDING_RETURN_MODE) != 0) {
        LidarSetPointCloudReturnMode(device.info.handle, static_cast<uint8_t>(device.return_mode),
                                     &LivoxLidar::set_return_mode_cb, this);
    }
    if ((pending & PENDING_IMU_RATE) != 0) {
        LidarSetImuPushFrequency(device.info.handle, static_cast<uint8_t>(device.imu_rate),
                                 &LivoxLidar::set_imu_rate_cb, this);
    }
}

void LivoxLidar::send_coordinate(Device& device) {
    if (device.coordinate != 0) {
        SetSphericalCoordinate(device.info.handle, &LivoxLidar::set_coordinate_cb, this);
    } else {
        SetCartesianCoordinate(device.info.handle, &LivoxLidar::set_coordinate_cb, this);
    }
}

// Clears one bit and starts sampling if it was the last. fetch_and hands back the word as it was
// before, so of several answers on different threads exactly one sees its own bit set and no other
// left. An answer whose bit is already clear is ignored, so a duplicate cannot start sampling
// twice.
void LivoxLidar::configured(Device& device, PendingBit bit) {
    const uint32_t before = device.pending.fetch_and(~static_cast<uint32_t>(bit));
    if ((before & ~static_cast<uint32_t>(bit)) != 0 || (before & bit) == 0) {
        return;
    }
    // The state is set before the command leaves, so that an answer that
    // comes at once (a failure puts the entry back to 1) is not overwritten.
    device.connect_state = DEVICE_SAMPLING;
    LidarStartSampling(device.info.handle, &LivoxLidar::start_sample_cb, this);
}

// A failed command is sent again with its bit still pending, so sampling waits until the device
// has accepted the setting. The return mode and IMU rate callbacks work the same way.
void LivoxLidar::set_coordinate_cb(livox_status status, uint8_t handle, uint8_t, void* user) {
    sdk_callback("Livox set coordinate", [&] {
        if (handle >= MAX_DEVICES || user == nullptr) {
            return;
        }
        LivoxLidar* self = source_of(user);
        Device& device = self->_devices[handle];
        if (status != kStatusSuccess) {
            spdlog::error("Set coordinate fail, try again!");
            self->send_coordinate(device);
            return;
        }
        spdlog::info("Set coordinate success!");
        self->configured(device, PENDING_COORDINATE);
    });
}

void LivoxLidar::set_return_mode_cb(livox_status status, uint8_t handle, uint8_t, void* user) {
    sdk_callback("Livox set return mode", [&] {
        if (handle >= MAX_DEVICES || user == nullptr) {
            return;
        }
        LivoxLidar* self = source_of(user);
        Device& device = self->_devices[handle];
        if (status != kStatusSuccess) {
            spdlog::info("Set return mode fail, try again!");
            LidarSetPointCloudReturnMode(handle, static_cast<uint8_t>(device.return_mode),
                                         &LivoxLidar::set_return_mode_cb, self);
            return;
        }
        spdlog::info("Set return mode success!");
        self->configured(device, PENDING_RETURN_MODE);
    });
}

void LivoxLidar::set_imu_rate_cb(livox_status status, uint8_t handle, uint8_t, void* user) {
    sdk_callback("Livox set IMU rate", [&] {
        if (handle >= MAX_DEVICES || user == nullptr) {
            return;
        }
        LivoxLidar* self = source_of(user);
        Device& device = self->_devices[handle];
        if (status != kStatusSuccess) {
            spdlog::error("Set imu rate fail, try again!");
            LidarSetImuPushFrequency(handle, static_cast<uint8_t>(device.imu_rate), &LivoxLidar::set_imu_rate_cb, self);
            return;
        }
        spdlog::info("Set imu rate success!");
        self->configured(device, PENDING_IMU_RATE);
    });
}

void LivoxLidar::start_sample_cb(livox_status status, uint8_t handle, uint8_t response, void* user) {
    sdk_callback("Livox start sampling", [&] {
        if (handle >= MAX_DEVICES || user == nullptr) {
            return;
        }
        Device& device = source_of(user)->_devices[handle];
        // A refusal (non-zero response) or a timeout puts the entry back to DEVICE_ON, from where
        // the next state change configures it anew. Another failing status leaves it at
        // DEVICE_SAMPLING and logs nothing.
        if (status == kStatusSuccess) {
            if (response == 0) {
                spdlog::info("Lidar start sample success");
            } else {
                device.connect_state = DEVICE_ON;
                spdlog::info("Lidar start sample fail : state[{}] handle[{}] res[{}]", status, handle, response);
            }
        } else if (status == kStatusTimeout) {
            device.connect_state = DEVICE_ON;
            spdlog::error("Lidar start sample timeout : state[{}] handle[{}] res[{}]", status, handle, response);
        }
    });
}

void LivoxLidar::device_information_cb(livox_status status, uint8_t, DeviceInformationResponse* response, void*) {
    sdk_callback("Livox device information", [&] {
        // The two tests are independent: a failure that still carries a response logs both lines.
        // Configuration does not wait for this answer.
        if (status != kStatusSuccess) {
            spdlog::error("Device Query Informations Failed : {}", status);
        }
        if (response != nullptr) {
            spdlog::info("firm ver: {}.{}.{}.{}", response->firmware_version[0], response->firmware_version[1],
                         response->firmware_version[2], response->firmware_version[3]);
        }
    });
}

void LivoxLidar::lidar_error_status_cb(livox_status, uint8_t handle, ErrorMessage* message) {
    sdk_callback("Livox error status", [&] {
        static std::atomic<uint32_t> calls{0};
        if (message == nullptr) {
            return;
        }
        // The counter is shared by all devices and sources in the process, and reports without a
        // message do not advance it.
        if (++calls % 100 != 0) {
            return;
        }
        const uint32_t code = message->error_code;
        // Takes `count` bits from bit `first` up: for code 0x0001C000, bits(14, 3) shifts to 7 and
        // masks with 7, giving 7.
        const auto bits = [code](int first, int count) { return (code >> first) & ((1u << count) - 1); };
        spdlog::info("handle: {}", handle);
        spdlog::info("temp_status : {}", bits(0, 2));
        spdlog::info("volt_status : {}", bits(2, 2));
        spdlog::info("motor_status : {}", bits(4, 2));
        spdlog::info("dirty_warn : {}", bits(6, 2));
        spdlog::info("firmware_err : {}", bits(8, 1));
        spdlog::info("fan_status : {}", bits(11, 1));
        spdlog::info("pps_status : {}", bits(10, 1));
        spdlog::info("self_heating : {}", bits(12, 1));
        spdlog::info("ptp_status : {}", bits(13, 1));
        spdlog::info("time_sync_status : {}", bits(14, 3));
        spdlog::info("system_status : {}", bits(30, 2));
    });
}

void LivoxLidar::on_lidar_data_static(uint8_t handle, LivoxEthPacket* packet, uint32_t slot_count, void* user) {
    sdk_callback("Livox point data", [&] {
        if (handle >= MAX_DEVICES || slot_count == 0 || packet == nullptr || user == nullptr) {
            return;
        }
        source_of(user)->on_lidar_data(*packet, slot_count);
    });
}

void LivoxLidar::on_lidar_data(const LivoxEthPacket& packet, uint32_t slot_count) {
    // Compared before packets are filtered, so the log also shows a change to a type whose packets
    // are dropped.
    if (packet.timestamp_type != _last_timestamp_type) {
        spdlog::info("{}: Livox time sync type: {} -> {}", _name, _last_timestamp_type, packet.timestamp_type);
        _last_timestamp_type = packet.timestamp_type;
    }
    if (packet.timestamp_type != TIMESTAMP_TYPE_SYNCED || !_offset_valid.load()) {
        return;
    }
    // The packet keeps its sub-second part and takes whole seconds from the
    // vehicle's clock, rounded to the nearest second.
    const int64_t packet_us = static_cast<int64_t>(::msgcodec::load<uint64_t>(packet.timestamp) / 1000);
    const int64_t vehicle_now = wrapping_sub(_clock(), _time_offset.load());
    // With the vehicle at 12 300 000 and the packet at 5 900 000, 6 400 000 + 500 000 gives 6
    // whole seconds and a base of 11 900 000. Division cuts toward zero, so a packet less than 1.5
    // s ahead of the vehicle gets 0 seconds and keeps its own time.
    const int64_t seconds = wrapping_add(wrapping_sub(vehicle_now, packet_us), 500000) / 1000000;
    const int64_t base = wrapping_add(packet_us, seconds * 1000000);
    // Only reported: the packet's points still go out, and its time becomes the new mark.
    if (base < _last_packet_time) {
        spdlog::warn("{}: Time goes backward by {} us", _name,
                     static_cast<uint64_t>(_last_packet_time) - static_cast<uint64_t>(base));
    }
    _last_packet_time = base;
    _batch_len = 0;

    const int returns = returns_per_slot(packet.data_type);
    if (returns == 0) {
        return;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(&packet) + kPacketHeaderSize;
    for (uint32_t slot = 0; slot < slot_count && _batch_len < BATCH_CAPACITY; ++slot) {
        // Computed from the slot number instead of summed up, so the cut to whole microseconds
        // does not build up: slots 1, 2 and 3 lie 4, 8 and 12 after the base. All returns of a
        // slot share the time.
        const int64_t time = wrapping_add(base, static_cast<int64_t>(static_cast<double>(slot) * POINT_INTERVAL_US));
        for (int r = 0; r < returns; ++r) {
            const uint8_t* p = data + (static_cast<size_t>(slot) * returns + r) * kReturnSize;
            const int32_t x = ::msgcodec::load<int32_t>(p);
            const int32_t y = ::msgcodec::load<int32_t>(p + 4);
            const int32_t z = ::msgcodec::load<int32_t>(p + 8);
            const uint8_t reflectivity = p[12];
            const uint8_t return_number = (p[13] >> 4) & 3;
            // Drops empty returns. The capacity is tested here as well because the outer loop
            // looks at it only between slots, and a batch can fill in the middle of one: with
            // three returns a slot, 85 slots make 255 points and the next slot has room for one.
            if (return_number == 0 || reflectivity == 0 || (x == 0 && y == 0 && z == 0) ||
                _batch_len == BATCH_CAPACITY) {
                continue;
            }
            _batch[_batch_len++] = LidarPoint{time,
                                              static_cast<float>(x) * 0.001f,
                                              static_cast<float>(y) * 0.001f,
                                              static_cast<float>(z) * 0.001f,
                                              0,
                                              reflectivity,
                                              return_number};
        }
    }
    // The slice points into _batch, which the next packet fills again from the start. A packet
    // whose returns were all dropped still arrives here, with length 0.
    _handler->on_data_points(ConstSlice<LidarPoint>{_batch.data(), _batch_len});
}

}  // namespace orvanta::lidar
