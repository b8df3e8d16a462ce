#pragma once

// The host side of the bootloader protocol (frame protocol 4): one flasher
// brings one device to the contents of a firmware package. Every command is
// stop-and-wait: sent, then repeated after each silent 750-ms window, up to
// five transmissions, until the device's ack with the command's cmd_id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "orvanta/containers/slice.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/fwpush_core/firmware_tools/ofw.h"
#include "orvanta/fwpush_core/firmware_tools/version.h"
#include "orvanta/msgs/bootloader.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::firmware_tools {

// The frame protocol of the bootloader messages.
constexpr uint8_t BOOTLOADER_PROTOCOL = 4;

class Flasher : public net_device::NetDeviceMessageHandlerI {
public:
    // Results of the operations: 0 success, the codes below, or any other
    // value that a device's ack carried, passed on unchanged.
    enum Result : uint8_t {
        SUCCESS = 0,
        INVALID_VERSION = 1,  // also start_app's failure
        HW_ID_MISMATCH = 2,
        INVALID_IMAGE = 3,
        NO_REPLY = 6,
        UP_TO_DATE = 7,
        // check_and_flash_ofw without allow_downgrade: the package is not the
        // device's build and not newer; nothing was sent.
        PACKAGE_OLDER = 8,
    };

    // Monotonic microseconds, and a pause; tests give their own so that no
    // time-out is waited through.
    using Clock = std::function<int64_t()>;
    using Sleep = std::function<void(long)>;

    static constexpr int64_t COMMAND_TIMEOUT_US = 750000;
    static constexpr uint32_t ATTEMPTS = 5;
    static constexpr int64_t DEVICE_INFO_TIMEOUT_US = 5000000;
    static constexpr long MODE_SWITCH_PAUSE_US = 500000;
    static constexpr size_t SEND_BUFFER_SIZE = 512;
    static constexpr size_t QUEUE_LENGTH = 5;
    static constexpr size_t QUEUE_ENTRY_SIZE = 256;
    // The shortest image the flasher looks at: a header and four items.
    static constexpr size_t MIN_IMAGE_SIZE = 168;
    // The most items a package may have: its header and item table travel to
    // the device in one init record (14 bytes and the table), which the
    // send buffer must hold.
    static constexpr uint32_t MAX_ITEMS = (SEND_BUFFER_SIZE - 14 - ofw::INFO_SIZE) / ofw::ITEM_SIZE;

    // Why a checked package cannot be flashed into any device, whatever the
    // device says (more items than an init record holds, an item beyond the
    // device's 32-bit flash addresses, two items that share a byte of flash),
    // or an empty text when it can. The flasher refuses such a package before
    // the device hears anything, and the update service's firmware map
    // leaves it out.
    static std::string unflashable(ConstSlice<uint8_t> image);

    // Becomes the device's frame handler. The device is not owned and must
    // outlive the flasher; its owner gives it another handler (or destroys
    // it) before the flasher goes.
    Flasher(net_device::NetDevice* device, uint8_t address, Clock clock = time_us, Sleep sleep = sleep_us);

    // Puts the device into the flasher's own event processor; once, before
    // anything else.
    void init();

    // Another device address; what is queued from the previous one is dropped.
    void set_address(uint8_t address);
    uint8_t get_address() const { return _address; }

    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    // Waits up to 5 s for a device_info: 0 with `out` filled, or 6.
    uint8_t get_remote_firmware_info(msgs::bootloader::device_info& out);

    // Whether a device_info's serial is unusable: empty, or no NUL in the field.
    static bool check_serial(const msgs::bootloader::device_info& info);
    static bool get_version_from_device_info(const msgs::bootloader::device_info& info, version::Version& out);
    static bool get_version_from_ofw_info(const ofw::Info* info, version::Version& out);
    // Whether device and package run the same build (dirty is not compared);
    // false when either version does not parse.
    static bool check_version_match(const msgs::bootloader::device_info& info, const ofw::Info* header, bool& match);

    // The update decision: 0 the device needs the package, 7 it is up to date,
    // 1 the package version is invalid. Without allow_downgrade only a newer
    // package (by major, minor, patch, then commits) is flashed, or a dirty
    // one that is not older.
    static uint8_t check_need_update(ConstSlice<char> package_version, ConstSlice<char> device_version,
                                     bool allow_downgrade);
    static uint8_t check_need_update(const msgs::bootloader::device_info& info, const ofw::Info* header,
                                     bool allow_downgrade);

    // The whole flashing of the device from a package image. A package that
    // cannot be flashed (unflashable) is refused with INVALID_IMAGE before
    // anything is sent or awaited. A device on the package's build is only
    // verified; without allow_downgrade any other package that is not
    // flashed gives PACKAGE_OLDER, and with it an older package is flashed
    // after a warning line.
    uint8_t check_and_flash_ofw(ConstSlice<uint8_t> image, bool force, bool allow_downgrade);
    uint8_t flash_init(ConstSlice<uint8_t> header, bool force);
    uint8_t flash_item(ConstSlice<uint8_t> image, const ofw::Item& item);
    uint8_t verify();
    uint8_t reset();
    // Starts the application and checks that it reports itself: 0 or 1.
    uint8_t start_app();

    uint32_t next_cmd_id() { return _command_counter++; }

    // The event processor the flasher waits in; tests replace its select.
    event_system::EventProcessor& event_processor() { return _events; }

private:
    struct QueueEntry {
        uint8_t data[QUEUE_ENTRY_SIZE];
        size_t len;  // 0 for a frame that did not fit
    };

    // One stop-and-wait command; `send` builds and sends its record for the
    // given cmd_id and says whether that worked.
    template <typename Send>
    uint8_t exchange(Send send);
    // One stop-and-wait command whose record carries nothing but its cmd_id.
    template <typename Message>
    uint8_t exchange_command();
    // Builds a record of a fixed-size command in the send buffer and sends it.
    template <typename Message>
    bool send_command(const Message& message);
    bool send_buffer();

    void clear_queue();
    // The queued record at `index`, when the entry holds a complete one.
    bool queued_record(size_t index, ::msgcodec::MessageInfo& out) const;

    net_device::NetDevice* _device;
    uint8_t _address;
    Clock _clock;
    Sleep _sleep;
    uint32_t _command_counter = 0;
    SliceAlloc<uint8_t, SEND_BUFFER_SIZE> _send;
    QueueEntry _queue[QUEUE_LENGTH];
    size_t _queued = 0;
    bool _overflow = false;
    event_system::EventProcessorAlloc<1> _events;
};

// The package header's five lines, each begun with "<name>: ".
void dump_ofw_info(const char* name, const ofw::Info& header);
// A device_info's four lines, each begun with "<name>: ".
void dump_device_info(const char* name, const msgs::bootloader::device_info& info);

}  // namespace orvanta::firmware_tools

namespace orvanta::util {

// Sends an init record (L + 14 bytes for L header bytes) in one protocol-4
// frame from the device's own address to `destination`, built in `buffer`.
// False when the buffer is too small or the send fails.
bool send_message_frame(net_device::NetDevice* device, const msgs::bootloader::init& message,
                        Slice<uint8_t> buffer, uint8_t destination);

}  // namespace orvanta::util
