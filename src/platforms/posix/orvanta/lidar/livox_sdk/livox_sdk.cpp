/*
 * Answers the livox_sdk calls inside the process, with scripted answers in place of a device.
 * Calls that go through take() are logged and consume the next answer queued under their own name,
 * and callbacks are stored in one State shared behind a mutex. The control functions drive the
 * other side: script() queues answers, commands() shows what was called, and broadcast(),
 * device_event(), error_status() and data() deliver events to the stored callbacks. Events are
 * dropped unless Start() has succeeded and neither Uninit() nor reset() has followed.
 */
#include "orvanta/lidar/livox_sdk/livox_sdk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "orvanta/lidar/livox_sdk/livox_sdk_control.h"

namespace livox_sdk {

namespace {

// Size of the per-handle callback table; code that indexes it checks handle < kHandles first, so
// 31 is the last usable handle.
constexpr int kHandles = 32;

// Callbacks of one handle. data_user is handed back with data only; error is registered without a
// user pointer.
struct DeviceCallbacks {
    DataCallback data = nullptr;
    void* data_user = nullptr;
    ErrorMessageCallback error = nullptr;
};

struct State {
    std::mutex mutex;
    bool started = false;
    DeviceBroadcastCallback broadcast = nullptr;
    DeviceStateUpdateCallback device_state = nullptr;
    DeviceCallbacks devices[kHandles];
    std::vector<control::Command> commands;
    // Pending answers by call name, taken from the front. A name with no entry and one with a
    // drained queue behave alike.
    std::map<std::string, std::deque<control::Answer>> scripts;
    // Next handle to give out when the scripted answer doesn't name one.
    uint8_t next_handle = 0;
};

// Built on first use, so the state is ready whichever call comes first.
State& state() {
    static State s;
    return s;
}

// Stopped, with no callback left registered; the caller holds the lock.
void end_session(State& s) {
    s.started = false;
    s.broadcast = nullptr;
    s.device_state = nullptr;
    for (auto& d : s.devices) {
        d = DeviceCallbacks{};
    }
}

// Records the call and takes its answer.
control::Answer take(const char* name, uint8_t handle, int argument, std::string text = {}) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.commands.push_back({name, handle, argument, std::move(text)});
    control::Answer answer;
    auto it = s.scripts.find(name);
    if (it != s.scripts.end() && !it->second.empty()) {
        answer = it->second.front();
        it->second.pop_front();
    }
    return answer;
}

// A command: recorded, then answered through its callback, as the device's
// reply would be. Callbacks run without the lock, so they may call in again.
livox_status command(const char* name, uint8_t handle, int argument, CommonCommandCallback cb, void* client_data) {
    const control::Answer answer = take(name, handle, argument);
    if (cb != nullptr) {
        cb(answer.status, handle, static_cast<uint8_t>(answer.value < 0 ? 0 : answer.value), client_data);
    }
    return kStatusSuccess;
}

// Runs `deliver` on a thread of its own and waits for it.
template <typename F>
void on_sdk_thread(F deliver) {
    std::thread t(deliver);
    t.join();
}

}  // namespace

bool Init() { return take("Init", 0, -1).status == kStatusSuccess; }

void GetLivoxSdkVersion(LivoxSdkVersion* version) {
    if (version != nullptr) {
        *version = LivoxSdkVersion{2, 3, 0};
    }
}

void SetBroadcastCallback(DeviceBroadcastCallback cb) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().broadcast = cb;
}

void SetDeviceStateUpdateCallback(DeviceStateUpdateCallback cb) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().device_state = cb;
}

// A scripted failure returns before the flag is touched, so events stay blocked if the session was
// not already started.
bool Start() {
    if (take("Start", 0, -1).status != kStatusSuccess) {
        return false;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    state().started = true;
    return true;
}

void Uninit() {
    (void)take("Uninit", 0, -1);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    end_session(s);
}

livox_status AddLidarToConnect(const char* broadcast_code, uint8_t* handle) {
    // strnlen stops at kBroadcastCodeSize, so a code that fills its array without a terminator is
    // not read past its end.
    std::string code(broadcast_code, strnlen(broadcast_code, kBroadcastCodeSize));
    const control::Answer answer = take("AddLidarToConnect", 0, -1, code);
    if (answer.status == kStatusSuccess && handle != nullptr) {
        // A scripted value of 5 gives handle 5 and leaves the counter alone; a negative value
        // gives the counter's current number and advances it. After a reset, two such calls yield
        // 0 and 1.
        std::lock_guard<std::mutex> lock(state().mutex);
        *handle = answer.value >= 0 ? static_cast<uint8_t>(answer.value) : state().next_handle++;
    }
    return answer.status;
}

livox_status SetDataCallback(uint8_t handle, DataCallback cb, void* client_data) {
    (void)take("SetDataCallback", handle, -1);
    // The range check follows take(), so a rejected handle still appears in the log and uses up an
    // answer.
    if (handle >= kHandles) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices[handle].data = cb;
    state().devices[handle].data_user = client_data;
    return kStatusSuccess;
}

livox_status QueryDeviceInformation(uint8_t handle, DeviceInformationCallback cb, void* client_data) {
    const control::Answer answer = take("QueryDeviceInformation", handle, -1);
    DeviceInformationResponse response{0, {1, 2, 3, 4}};
    if (cb != nullptr) {
        // A negative value delivers the fixed response, and zero or more delivers a null pointer,
        // which lets a script exercise a missing response. The response is a local, valid only
        // during the callback.
        cb(answer.status, handle, answer.value < 0 ? &response : nullptr, client_data);
    }
    return kStatusSuccess;
}

livox_status SetErrorMessageCallback(uint8_t handle, ErrorMessageCallback cb) {
    (void)take("SetErrorMessageCallback", handle, -1);
    if (handle >= kHandles) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    state().devices[handle].error = cb;
    return kStatusSuccess;
}

livox_status SetCartesianCoordinate(uint8_t handle, CommonCommandCallback cb, void* client_data) {
    return command("SetCartesianCoordinate", handle, -1, cb, client_data);
}

livox_status SetSphericalCoordinate(uint8_t handle, CommonCommandCallback cb, void* client_data) {
    return command("SetSphericalCoordinate", handle, -1, cb, client_data);
}

livox_status LidarSetPointCloudReturnMode(uint8_t handle, uint8_t mode, CommonCommandCallback cb, void* client_data) {
    return command("LidarSetPointCloudReturnMode", handle, mode, cb, client_data);
}

livox_status LidarSetImuPushFrequency(uint8_t handle, uint8_t frequency, CommonCommandCallback cb, void* client_data) {
    return command("LidarSetImuPushFrequency", handle, frequency, cb, client_data);
}

livox_status LidarStartSampling(uint8_t handle, CommonCommandCallback cb, void* client_data) {
    return command("LidarStartSampling", handle, -1, cb, client_data);
}

namespace control {

// Goes further than Uninit(): log and scripts are emptied and handles count from 0 again, and the
// call itself is not logged.
void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    end_session(s);
    s.commands.clear();
    s.scripts.clear();
    s.next_handle = 0;
}

// Answers are appended behind those still waiting. The key must equal the name passed to take():
// with a failure then a success queued for "Start", the first Start() returns false and the second
// true.
void script(const std::string& call, const std::vector<Answer>& answers) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto& queue = state().scripts[call];
    queue.insert(queue.end(), answers.begin(), answers.end());
}

// Returns a copy, so the caller can walk it without the lock while further calls are logged.
std::vector<Command> commands() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().commands;
}

void clear_commands() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().commands.clear();
}

bool started() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().started;
}

DeviceInfo device_info(const std::string& broadcast_code, uint8_t handle, uint8_t type, uint32_t state,
                       uint32_t feature, uint32_t status) {
    DeviceInfo info{};
    // Copying at most kBroadcastCodeSize - 1 bytes into a zeroed struct keeps the code terminated;
    // longer codes are cut.
    memcpy(info.broadcast_code, broadcast_code.data(),
           std::min<size_t>(broadcast_code.size(), kBroadcastCodeSize - 1));
    info.handle = handle;
    info.type = type;
    info.state = state;
    info.feature = feature;
    info.status = status;
    return info;
}

void broadcast(const std::string& broadcast_code, uint8_t type) {
    DeviceBroadcastCallback cb;
    {
        // The pointer is copied under the lock and called after its release, so the callback may
        // use the SDK calls itself.
        std::lock_guard<std::mutex> lock(state().mutex);
        cb = state().started ? state().broadcast : nullptr;
    }
    if (cb == nullptr) {
        return;
    }
    BroadcastDeviceInfo info{};
    memcpy(info.broadcast_code, broadcast_code.data(), std::min<size_t>(broadcast_code.size(), kBroadcastCodeSize - 1));
    info.dev_type = type;
    on_sdk_thread([&] { cb(&info); });
}

void device_event(const DeviceInfo& info, DeviceEvent event) {
    DeviceStateUpdateCallback cb;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        cb = state().started ? state().device_state : nullptr;
    }
    if (cb != nullptr) {
        on_sdk_thread([&] { cb(&info, event); });
    }
}

void error_status(uint8_t handle, livox_status status, uint32_t code) {
    ErrorMessageCallback cb = nullptr;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        // An out-of-range handle leaves cb null and the event is silently dropped.
        if (state().started && handle < kHandles) {
            cb = state().devices[handle].error;
        }
    }
    if (cb != nullptr) {
        ErrorMessage message{code};
        on_sdk_thread([&] { cb(status, handle, &message); });
    }
}

void data(uint8_t handle, std::vector<uint8_t> packet, uint32_t slot_count) {
    DeviceCallbacks device;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().started && handle < kHandles) {
            // Copying the whole entry under one lock keeps the callback paired with its own user
            // pointer.
            device = state().devices[handle];
        }
    }
    if (device.data == nullptr) {
        return;
    }
    // Room for the header even when a test hands over less.
    packet.resize(std::max<size_t>(packet.size(), kPacketHeaderSize + 1));
    on_sdk_thread([&] { device.data(handle, reinterpret_cast<LivoxEthPacket*>(packet.data()), slot_count,
                                    device.data_user); });
}

}  // namespace control

}  // namespace livox_sdk
