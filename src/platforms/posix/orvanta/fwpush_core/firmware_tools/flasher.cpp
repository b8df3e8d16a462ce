/*
 * Updates a device over the network: it learns what the device runs, decides whether the package
 * may replace it, then has it erase, write and verify. Commands go through exchange(), which sends
 * under a fresh id and waits for the acknowledgement with that id. Incoming frames reach
 * on_frame(), which only queues them; exchange() and get_remote_firmware_info() run the event loop
 * and empty the queue, so neither may be called from inside the other. init() must come first,
 * because it registers the device with that loop. check_and_flash_ofw() ties the steps together
 * and stops at the first failure.
 */
#include "orvanta/fwpush_core/firmware_tools/flasher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"

namespace orvanta::firmware_tools {

namespace {

constexpr const char* kName = "flasher";

using msgs::bootloader::device_info;

// A fixed-width text field up to its first NUL, never beyond the field.
int text_len(const void* field, size_t width) {
    return static_cast<int>(strnlen(static_cast<const char*>(field), width));
}

// Two overloads because the device message holds its version as bytes and the package header as
// characters; both stop at the end of the field when there is no NUL.
ConstSlice<char> version_text(const uint8_t (&field)[32]) {
    return slice_from_cstr(reinterpret_cast<const char*>(field), sizeof(field));
}

ConstSlice<char> version_text(const char (&field)[32]) { return slice_from_cstr(field, sizeof(field)); }

int as_int(ConstSlice<char> text) { return static_cast<int>(text.len); }

// The characters of a text for "%.*s": never a null pointer.
const char* chars(ConstSlice<char> text) { return text.data != nullptr ? text.data : ""; }

// Hashes hold at most 30 characters, so the whole field covers the 32 that
// are compared.
bool same_hash(const version::Version& a, const version::Version& b) {
    return strncmp(a.hash, b.hash, sizeof(a.hash)) == 0;
}

bool same_numbers(const version::Version& a, const version::Version& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

// Whether a is older than b by major, then minor, then patch.
bool numbers_below(const version::Version& a, const version::Version& b) {
    if (a.major != b.major) {
        return a.major < b.major;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor;
    }
    return a.patch < b.patch;
}

// Whether a is older than b by (major, minor, patch, commits); the hash and
// dirt do not order builds.
bool older(const version::Version& a, const version::Version& b) {
    // Equal numbers and commits with different hashes are older in neither direction, so "not
    // older" does not mean "newer".
    return numbers_below(a, b) || (same_numbers(a, b) && a.commits < b.commits);
}

}  // namespace

// The device is given this object's address as its frame handler, so the flasher must stay where
// it is while frames can arrive.
Flasher::Flasher(net_device::NetDevice* device, uint8_t address, Clock clock, Sleep sleep)
    : _device(device), _address(address), _clock(std::move(clock)), _sleep(std::move(sleep)), _queue{} {
    if (_device != nullptr) {
        _device->set_handler(this);
    }
}

void Flasher::init() {
    // Emptied first, so a repeated init() does not register the device twice.
    _events.count = 0;
    _events.add_entry(_device);
}

void Flasher::set_address(uint8_t address) {
    _address = address;
    // on_frame() compares the sender when a frame arrives, not when it is read. Frames already
    // queued came from the old address and would otherwise pass for replies of the new one.
    clear_queue();
}

void Flasher::clear_queue() {
    // Only the count is reset. The entries keep their bytes until on_frame() writes over them, so
    // nothing at or beyond _queued may be read.
    _queued = 0;
    _overflow = false;
}

// Splits a queued frame into its id (byte 0), its payload size (the 32-bit value from byte 1) and
// its payload. The result points into _queue and holds only until that entry is overwritten, so
// payloads are parsed before the event loop runs again.
bool Flasher::queued_record(size_t index, ::msgcodec::MessageInfo& out) const {
    const QueueEntry& entry = _queue[index];
    if (entry.len < ::msgcodec::HEADER_SIZE) {
        return false;
    }
    const uint32_t size = ::msgcodec::load<uint32_t>(entry.data + 1);
    // The claimed size comes from the sender and must fit in what arrived. The length test above
    // keeps this subtraction from wrapping. Bytes after the payload are tolerated.
    if (size > entry.len - ::msgcodec::HEADER_SIZE) {
        return false;
    }
    out = ::msgcodec::MessageInfo{size, entry.data[0], entry.data + ::msgcodec::HEADER_SIZE};
    return true;
}

void Flasher::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    if (frame.protocol != BOOTLOADER_PROTOCOL || frame.src != _address) {
        return;
    }
    // A frame too big for an entry is not cut short: with room in the queue it takes a place with
    // length 0, which queued_record() skips.
    const bool fits = frame.data.len <= QUEUE_ENTRY_SIZE;
    size_t slot = _queued;
    if (_queued < QUEUE_LENGTH) {
        ++_queued;
    } else {
        // A full queue: the newest frame takes the last place, after a
        // listing of what was waiting.
        _overflow = true;
        const bool complete = fits && frame.data.len >= ::msgcodec::HEADER_SIZE &&
                              ::msgcodec::load<uint32_t>(frame.data.data + 1) <=
                                  frame.data.len - ::msgcodec::HEADER_SIZE;
        if (complete) {
            debug_named(kName, "ERROR: input queue overflow with message ID: %u", unsigned{frame.data.data[0]});
            debug_named(kName, "Input queue:");
        }
        // Counts the readable records, so the printed numbers run without gaps even when some
        // entries are skipped.
        unsigned number = 0;
        for (size_t i = 0; i < _queued; ++i) {
            ::msgcodec::MessageInfo record{};
            if (queued_record(i, record)) {
                debug_named(kName, "  %u: msg_id=%u", number++, unsigned{record.id});
            }
        }
        slot = QUEUE_LENGTH - 1;
        // An oversized frame must not wipe the last waiting entry, so it is dropped here, after
        // the listing.
        if (!fits) {
            return;
        }
    }
    QueueEntry& entry = _queue[slot];
    // Cleared before the copy, so that a reused entry cannot show an earlier frame's length when
    // this one is empty or too big.
    entry.len = 0;
    if (fits && frame.data.len > 0) {
        memcpy(entry.data, frame.data.data, frame.data.len);
        entry.len = frame.data.len;
    }
}

bool Flasher::send_buffer() {
    const net_device::Frame frame{BOOTLOADER_PROTOCOL, _device->get_address(), _address, _send.as_const()};
    return _device->send_raw(frame) == 0;
}

template <typename Message>
bool Flasher::send_command(const Message& message) {
    // Each command is built in the same buffer, so a message has to be sent before the next one is
    // serialised.
    _send.clear();
    if (msgcodec_wrapper::serialize(message, _send) < 0) {
        return false;
    }
    return send_buffer();
}

// Sends one command and waits for its acknowledgement, returning the device's own result code, or
// NO_REPLY when sending fails or the attempts run out. `send` may be called several times and must
// produce the same command each time. The id stays the same across retransmissions, so a late
// answer to the first one still counts.
template <typename Send>
uint8_t Flasher::exchange(Send send) {
    const uint32_t cmd_id = next_cmd_id();
    // Answers left over from earlier commands go before the new one is sent.
    clear_queue();
    const int64_t start = _clock();
    if (!send(cmd_id)) {
        return NO_REPLY;
    }
    uint32_t transmissions = 1;
    bool resend = true;
    // The window opens after the send, so time spent sending does not shorten the wait.
    int64_t window_end = _clock() + COMMAND_TIMEOUT_US;
    for (;;) {
        const int64_t now = _clock();
        if (now >= window_end) {
            // The time printed runs from the start of the command to the end of this window, so it
            // grows with each retry.
            debug_named(kName, "Timeout for cmd_id=%u: %.2fs", cmd_id, static_cast<double>(window_end - start) / 1e6);
            if (transmissions >= ATTEMPTS) {
                return NO_REPLY;
            }
            ++transmissions;
            // After an in_progress reply this only opens another window; the command is not sent
            // again.
            if (resend && !send(cmd_id)) {
                return NO_REPLY;
            }
            window_end = _clock() + COMMAND_TIMEOUT_US;
            continue;
        }
        // The event loop may return before the time is up, so the outer loop works out the
        // remaining wait afresh on each pass. It is above zero here, because an expired window was
        // handled above.
        _events.process(static_cast<long>(window_end - now));

        for (size_t i = 0; i < _queued; ++i) {
            ::msgcodec::MessageInfo record{};
            if (!queued_record(i, record)) {
                continue;
            }
            if (record.id == msgs::bootloader::ack::ID) {
                msgs::bootloader::ack ack;
                if (!ack.read_payload(record.data, record.size)) {
                    continue;
                }
                // An acknowledgement for another id is reported and passed over: taking it would
                // credit this command with the result of an earlier one.
                if (ack.cmd_id == cmd_id) {
                    clear_queue();
                    return ack.result;
                }
                debug_named(kName, "WARNING: unexpected reply: msg_id=%u, cmd_id=%u", unsigned{record.id}, ack.cmd_id);
            } else if (record.id == msgs::bootloader::in_progress::ID) {
                msgs::bootloader::in_progress progress;
                if (!progress.read_payload(record.data, record.size)) {
                    continue;
                }
                if (progress.cmd_id == cmd_id) {
                    debug_named(kName, "in progress, wait %.1fs", static_cast<double>(progress.delay) / 1e6);
                    clear_queue();
                    // The device has the command: from now on only wait.
                    window_end = _clock() + progress.delay + COMMAND_TIMEOUT_US;
                    // Restarts the count for the waiting phase. If ATTEMPTS were 3, a silent
                    // device would get the long window set above and then three more of
                    // COMMAND_TIMEOUT_US before NO_REPLY.
                    transmissions = 0;
                    resend = false;
                    break;
                }
                debug_named(kName, "WARNING: unexpected in_progress reply: msg_id=%u, cmd_id=%u",
                            unsigned{record.id}, progress.cmd_id);
            }
        }
        // Everything in the queue has been looked at by now; left there, it would be examined
        // again on the next pass and fill the queue.
        clear_queue();
    }
}

template <typename Message>
uint8_t Flasher::exchange_command() {
    Message message;
    return exchange([&](uint32_t cmd_id) {
        // The id is written into the captured message just before it is serialised. The commands
        // sent this way have no other field filled in.
        message.cmd_id = cmd_id;
        return send_command(message);
    });
}

// Sends nothing: it waits for the device to announce itself. `out` is untouched when this returns
// NO_REPLY.
uint8_t Flasher::get_remote_firmware_info(device_info& out) {
    // Drops announcements queued before the call. After a reset or an application start they would
    // describe the mode the device has just left.
    clear_queue();
    // One deadline for the whole wait, so a stream of other messages cannot prolong it.
    const int64_t deadline = _clock() + DEVICE_INFO_TIMEOUT_US;
    for (;;) {
        const int64_t now = _clock();
        if (now >= deadline) {
            return NO_REPLY;
        }
        _events.process(static_cast<long>(deadline - now));
        for (size_t i = 0; i < _queued; ++i) {
            ::msgcodec::MessageInfo record{};
            if (!queued_record(i, record)) {
                continue;
            }
            if (record.id != device_info::ID) {
                debug_named(kName, "Unexpected msg_id=%u", unsigned{record.id});
            } else if (record.size < device_info::FIXED_SIZE) {
                debug_named(kName, "Failed to parse msg_id=%u", unsigned{record.id});
            } else {
                // Only the fixed part is read, so a longer message is accepted and its tail
                // ignored. The size test above guarantees that those bytes are there.
                out.read_payload(record.data, device_info::FIXED_SIZE);
                clear_queue();
                return SUCCESS;
            }
        }
        clear_queue();
    }
}

bool Flasher::check_serial(const device_info& info) {
    const size_t n = strnlen(reinterpret_cast<const char*>(info.serial), sizeof(info.serial));
    // True for a field that starts with NUL and for one without any NUL; a text that ends partway
    // through the field is false.
    return n == 0 || n == sizeof(info.serial);
}

bool Flasher::get_version_from_device_info(const device_info& info, version::Version& out) {
    const ConstSlice<char> text = version_text(info.version);
    if (!version::get_version_from_git_describe(out, text)) {
        debug_named(kName, "WARNING: invalid remote version string: \"%.*s\"", as_int(text), chars(text));
        return false;
    }
    return true;
}

bool Flasher::get_version_from_ofw_info(const ofw::Info* info, version::Version& out) {
    const ConstSlice<char> text = version_text(info->version);
    if (!version::get_version_from_git_describe(out, text)) {
        debug_named(kName, "ERROR: invalid firmware version string: \"%.*s\"", as_int(text), chars(text));
        return false;
    }
    return true;
}

// `match` is set only when both versions parse, so a caller must look at the return value first.
// The dirty flag is not compared: two builds that differ only in it match.
bool Flasher::check_version_match(const device_info& info, const ofw::Info* header, bool& match) {
    version::Version device{};
    version::Version package{};
    if (!get_version_from_device_info(info, device) || !get_version_from_ofw_info(header, package)) {
        return false;
    }
    match = same_numbers(device, package) && device.commits == package.commits && same_hash(device, package);
    return true;
}

// SUCCESS means flash. UP_TO_DATE covers both "the same build" and "older or not newer", which
// check_and_flash_ofw() has to tell apart itself. The package is parsed first, so its bad version
// ends the decision before the device's is looked at.
uint8_t Flasher::check_need_update(ConstSlice<char> package_version, ConstSlice<char> device_version,
                                   bool allow_downgrade) {
    version::Version package{};
    version::Version device{};
    if (!version::get_version_from_git_describe(package, package_version)) {
        debug_named(kName, "ERROR: invalid firmware version string: \"%.*s\"", as_int(package_version),
                    chars(package_version));
        return INVALID_VERSION;
    }
    if (!version::get_version_from_git_describe(device, device_version)) {
        debug_named(kName, "WARNING: invalid remote version string: \"%.*s\"", as_int(device_version),
                    chars(device_version));
        // A device whose version cannot be read has nothing to compare with, so it gets the
        // package.
        return SUCCESS;
    }
    // A development build replaces a build of the same version or an older
    // one, never a newer one.
    if (package.dirty || device.dirty) {
        return allow_downgrade || !older(package, device) ? SUCCESS : UP_TO_DATE;
    }
    if (same_numbers(package, device)) {
        // Comes before the downgrade test, so an identical clean build is not flashed again even
        // when downgrades are allowed.
        if (package.commits == device.commits && same_hash(package, device)) {
            return UP_TO_DATE;
        }
        if (allow_downgrade) {
            return SUCCESS;
        }
        // Package v1.2.3-4 over device v1.2.3-6 is UP_TO_DATE, v1.2.3-7 is SUCCESS. Equal commits
        // with another hash also count as UP_TO_DATE, since neither build is known to be newer.
        return package.commits <= device.commits ? UP_TO_DATE : SUCCESS;
    }
    if (allow_downgrade) {
        return SUCCESS;
    }
    // The numbers as one ordered triple: a package below the device in any
    // leading place is older, whatever its later places say.
    return numbers_below(package, device) ? UP_TO_DATE : SUCCESS;
}

uint8_t Flasher::check_need_update(const device_info& info, const ofw::Info* header, bool allow_downgrade) {
    // The order turns round here: this overload takes the device first, the text overload the
    // package first.
    return check_need_update(version_text(header->version), version_text(info.version), allow_downgrade);
}

// Answers with the reason why no device could take the package, or an empty string when there is
// none. It needs no device, so the directory scan uses it too.
std::string Flasher::unflashable(ConstSlice<uint8_t> image) {
    ofw::Info header{};
    if (!ofw::load_info(image, header)) {
        return "shorter than a package header";
    }
    // Must come before the items are loaded: the array below has exactly MAX_ITEMS places.
    if (header.item_count > MAX_ITEMS) {
        return "a package of " + std::to_string(header.item_count) + " items: a device takes at most " +
               std::to_string(MAX_ITEMS) + " (its header and item table go in one init record of at most " +
               std::to_string(SEND_BUFFER_SIZE) + " bytes)";
    }
    ofw::Item items[MAX_ITEMS];
    for (uint32_t i = 0; i < header.item_count; ++i) {
        ofw::Item& item = items[i];
        if (!ofw::load_item(image, i, item)) {
            return "item " + std::to_string(i + 1) + " lies beyond the package";
        }
        // Added in 64 bits, because a 32-bit sum would wrap to a small address and pass. 0x100
        // bytes at 0xFFFFFF00 end exactly at the limit and are allowed; 0x101 bytes are not.
        if (uint64_t{item.flash_address} + item.size > uint64_t{1} << 32) {
            char text[160];
            snprintf(text, sizeof(text), "item %u (%u bytes at 0x%08X) runs past the device's 32-bit flash addresses",
                     i + 1, item.size, item.flash_address);
            return text;
        }
    }
    // Two items written over one another leave flash that matches neither,
    // so the device's verification fails after its erase. Empty items write
    // nothing and meet nothing.
    for (uint32_t i = 0; i < header.item_count; ++i) {
        // Starting at i + 1 compares each pair once and puts the lower item number first in the
        // message.
        for (uint32_t j = i + 1; j < header.item_count; ++j) {
            const ofw::Item& a = items[i];
            const ofw::Item& b = items[j];
            // Each item covers its start up to, but not including, its end, hence the strict
            // comparisons: 0x100 bytes at 0x1000 and an item at 0x1100 only touch.
            if (a.size != 0 && b.size != 0 && uint64_t{a.flash_address} < uint64_t{b.flash_address} + b.size &&
                uint64_t{b.flash_address} < uint64_t{a.flash_address} + a.size) {
                char text[160];
                snprintf(text, sizeof(text),
                         "items %u (%u bytes at 0x%08X) and %u (%u bytes at 0x%08X) overlap in flash", i + 1, a.size,
                         a.flash_address, j + 1, b.size, b.flash_address);
                return text;
            }
        }
    }
    return {};
}

// Runs a whole update and returns SUCCESS only when the device has verified its flash. The
// refusals come first, while the device still runs what it had. It does not start the application;
// start_app() is a separate step.
uint8_t Flasher::check_and_flash_ofw(ConstSlice<uint8_t> image, bool force, bool allow_downgrade) {
    switch (ofw::check_image(image, MIN_IMAGE_SIZE, false)) {
        case ofw::ImageCheck::ok:
            break;
        case ofw::ImageCheck::too_short:
        case ofw::ImageCheck::item_beyond_image:
            debug_named(kName, "ERROR: invalid size of OFW data. %u", static_cast<unsigned>(image.len));
            return INVALID_IMAGE;
        default:
            debug_named(kName, "ERROR: invalid OFW header");
            return INVALID_IMAGE;
    }
    ofw::Info header{};
    // The result can be ignored: an image that passed the check has a header.
    ofw::load_info(image, header);
    dump_ofw_info(kName, header);
    // What the package itself forbids is said before the device hears
    // anything: a reset and an erase that then fail would leave it in its
    // bootloader.
    if (const std::string why = unflashable(image); !why.empty()) {
        debug_named(kName, "ERROR: firmware package not flashed, nothing sent: %s", why.c_str());
        return INVALID_IMAGE;
    }

    device_info info{};
    const uint8_t got = get_remote_firmware_info(info);
    if (got != SUCCESS) {
        debug_named(kName, "ERROR: could not get remote firmware info");
        return got;
    }
    if (info.sender == 0) {
        debug_named(kName, "Device info received from bootloader");
    } else if (info.sender == 1) {
        debug_named(kName, "Device info received from application");
    }
    // Also holds for a forced update: `force` skips the version comparison, not the hardware
    // check.
    if (info.hw_id != header.hw_id) {
        debug_named(kName, "ERROR: unexpected remote HW ID: 0x%08X (expected 0x%08X)", info.hw_id, header.hw_id);
        return HW_ID_MISMATCH;
    }
    dump_device_info(kName, info);

    if (force) {
        debug_named(kName, "Force update, skip version check");
    } else {
        const uint8_t decision = check_need_update(info, &header, allow_downgrade);
        // UP_TO_DATE is let through because it needs the finer distinction below; what remains is
        // an unreadable package version.
        if (decision != SUCCESS && decision != UP_TO_DATE) {
            return decision;
        }
        // Both versions parse here: an invalid device version gives SUCCESS
        // without a comparison, and then neither test below holds.
        const ConstSlice<char> package_text = version_text(header.version);
        const ConstSlice<char> device_text = version_text(info.version);
        version::Version package{};
        version::Version device{};
        const bool compared = version::get_version_from_git_describe(package, package_text) &&
                              version::get_version_from_git_describe(device, device_text);
        if (decision == UP_TO_DATE) {
            if (same_numbers(package, device) && package.commits == device.commits && same_hash(package, device)) {
                debug_named(kName, "Firmware already updated");
                // The same build is not written again, but the device still has to confirm its
                // flash, and that answer is the result.
                return verify();
            }
            // Reported as a refusal, not as "already updated": the device
            // does not run the package.
            debug_named(kName, "ERROR: firmware %.*s is %s the device's %.*s, not flashed", as_int(package_text),
                        chars(package_text), older(package, device) ? "older than" : "not newer than",
                        as_int(device_text), chars(device_text));
            return PACKAGE_OLDER;
        }
        // Reached with an older package only when downgrades are allowed; otherwise the decision
        // above was UP_TO_DATE.
        if (compared && older(package, device)) {
            debug_named(kName, "WARNING: flashing firmware %.*s over the device's newer %.*s", as_int(package_text),
                        chars(package_text), as_int(device_text), chars(device_text));
        }
    }

    debug_named(kName, "Firmware items to flash: %i", static_cast<int>(header.item_count));
    debug_named(kName, "    Number\tAddress");
    for (uint32_t i = 0; i < header.item_count; ++i) {
        ofw::Item item{};
        ofw::load_item(image, i, item);
        debug_named(kName, "    %i     \t0x%08X", static_cast<int>(i + 1), item.flash_address);
    }

    // A device running its application is reset to bring it into its bootloader, and the pause
    // gives it time to switch before the next command. One already in the bootloader goes straight
    // to the erase.
    if (info.sender == 1) {
        const uint8_t result = reset();
        if (result != SUCCESS) {
            return result;
        }
        _sleep(MODE_SWITCH_PAUSE_US);
    }
    // The erase must be acknowledged before the first write. The message carries the header and
    // the item table, not the item data.
    uint8_t result = flash_init(ofw::header_bytes(image, header), force);
    if (result != SUCCESS) {
        return result;
    }
    for (uint32_t i = 0; i < header.item_count; ++i) {
        ofw::Item item{};
        ofw::load_item(image, i, item);
        result = flash_item(image, item);
        if (result != SUCCESS) {
            return result;
        }
    }
    return verify();
}

uint8_t Flasher::flash_init(ConstSlice<uint8_t> header, bool force) {
    ofw::Info info{};
    bool writes_header = false;
    // This scan only chooses the log line; the init message is the same either way. The item table
    // is part of `header`, so the items can be read from it without their data.
    if (ofw::load_info(header, info)) {
        for (uint32_t i = 0; i < info.item_count; ++i) {
            ofw::Item item{};
            if (!ofw::load_item(header, i, item)) {
                break;
            }
            writes_header = writes_header || item.word3 == 0;
        }
    }
    if (writes_header) {
        debug_named(kName, "Erase flash memory and write fw header (%i bytes)", static_cast<int>(header.len));
    } else {
        debug_named(kName, "Erase flash memory");
    }
    msgs::bootloader::init message;
    message.force_update = force ? 1 : 0;
    message.data = ::msgcodec::Array<uint8_t>{header.data, static_cast<uint32_t>(header.len)};
    // Takes its own path instead of send_command(), through send_message_frame(), which checks the
    // room for the header bytes before serialising.
    const uint8_t result = exchange([&](uint32_t cmd_id) {
        message.cmd_id = cmd_id;
        return util::send_message_frame(_device, message, _send, _address);
    });
    if (result == SUCCESS) {
        debug_named(kName, "Flash erased");
    } else {
        debug_named(kName, "ERROR: flash erase (error=%i)", static_cast<int>(result));
    }
    return result;
}

uint8_t Flasher::flash_item(ConstSlice<uint8_t> image, const ofw::Item& item) {
    debug_named(kName, "Flashing firmware item");
    // Checked before the first block, so an item that runs past the image writes nothing at all.
    if (uint64_t{item.data_offset} + item.size > image.len) {
        debug_named(kName, "ERROR: invalid size of OFW data. %u", static_cast<unsigned>(image.len));
        return INVALID_IMAGE;
    }
    // One block at a time, each acknowledged before the next is sent. If QUEUE_ENTRY_SIZE were
    // 256, 600 bytes would go as 256, 256 and 88. An empty item sends nothing and succeeds.
    for (uint32_t offset = 0; offset < item.size; offset += static_cast<uint32_t>(QUEUE_ENTRY_SIZE)) {
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(QUEUE_ENTRY_SIZE), item.size - offset);
        msgs::bootloader::write block;
        block.address = item.flash_address + offset;
        block.data = ::msgcodec::Array<uint8_t>{image.data + item.data_offset + offset, n};
        const uint8_t result = exchange([&](uint32_t cmd_id) {
            block.cmd_id = cmd_id;
            return send_command(block);
        });
        if (result != SUCCESS) {
            debug_named(kName, "ERROR: writing %u bytes to address 0x%08X, result=%i", n, block.address,
                        static_cast<int>(result));
            return result;
        }
    }
    debug_named(kName, "Item flashed successfully");
    return SUCCESS;
}

uint8_t Flasher::verify() {
    debug_named(kName, "Verify firmware");
    const uint8_t result = exchange_command<msgs::bootloader::verify>();
    if (result == SUCCESS) {
        debug_named(kName, "Firmware verified");
    } else {
        debug_named(kName, "ERROR: verification failed");
    }
    return result;
}

uint8_t Flasher::reset() {
    debug_named(kName, "Reset");
    return exchange_command<msgs::bootloader::reset>();
}

// Succeeds only when the device afterwards reports from its application; the acknowledgement alone
// does not prove that it left the bootloader. Each failure returns INVALID_VERSION, so the
// device's own code appears only in the log.
uint8_t Flasher::start_app() {
    debug_named(kName, "Start application");
    const uint8_t result = exchange_command<msgs::bootloader::start_app>();
    if (result != SUCCESS) {
        debug_named(kName, "ERROR: start_app command failed. Reason: %u", unsigned{result});
        return INVALID_VERSION;
    }
    debug_named(kName, "Application started");
    _sleep(MODE_SWITCH_PAUSE_US);
    device_info info{};
    if (get_remote_firmware_info(info) != SUCCESS) {
        debug_named(kName, "ERROR: get firmware info failed");
        return INVALID_VERSION;
    }
    if (info.sender != 1) {
        debug_named(kName, "ERROR: failed to exit bootloader");
        return INVALID_VERSION;
    }
    debug_named(kName, "Firmware info checked from running application");
    return SUCCESS;
}

void dump_ofw_info(const char* name, const ofw::Info& header) {
    debug("%s: Firmware info:", name);
    debug("%s:   Hardware ID: 0x%08X", name, header.hw_id);
    debug("%s:   Device address: 0x%02X", name, header.device_address);
    // The text fields may fill their whole width without a NUL, so the precision limits how far
    // printing reads.
    debug("%s:   Chip: %.*s", name, text_len(header.chip, sizeof(header.chip)), header.chip);
    debug("%s:   Version: %.*s", name, text_len(header.version, sizeof(header.version)), header.version);
}

void dump_device_info(const char* name, const device_info& info) {
    debug("%s: Device info:", name);
    debug("%s:   Hardware ID: 0x%08X", name, info.hw_id);
    debug("%s:   Serial number: %.*s", name, text_len(info.serial, sizeof(info.serial)),
          reinterpret_cast<const char*>(info.serial));
    debug("%s:   Version: %.*s", name, text_len(info.version, sizeof(info.version)),
          reinterpret_cast<const char*>(info.version));
}

}  // namespace orvanta::firmware_tools

namespace orvanta::util {

// `buffer` is passed by value, so the length that serialising gives it stays in this copy, and the
// frame has to be built from it here.
bool send_message_frame(net_device::NetDevice* device, const msgs::bootloader::init& message,
                        Slice<uint8_t> buffer, uint8_t destination) {
    buffer.clear();
    const size_t header_len = message.data.len;
    // Tested up front: besides the data the message needs 14 bytes, so a 512-byte buffer takes at
    // most 498 bytes of header and item table.
    if (buffer.capacity < header_len + 14) {
        return false;
    }
    if (msgcodec_wrapper::serialize(message, buffer) < 0) {
        return false;
    }
    const net_device::Frame frame{firmware_tools::BOOTLOADER_PROTOCOL, device->get_address(), destination,
                                  buffer.as_const()};
    return device->send_raw(frame) == 0;
}

}  // namespace orvanta::util
