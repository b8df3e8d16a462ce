#include "orvanta/net_device/net_device_local.h"

#include <cerrno>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/event_system/add_fd_checked.h"

namespace orvanta::net_device {

int make_link_eventfd() {
    const int fd = eventfd(0, EFD_NONBLOCK);
    if (fd < 0) {
        debug_named("NetDeviceLocal", "ERROR: eventfd: %s", strerror(errno));
    }
    return fd;
}

void close_link_eventfd(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

NetDeviceLocal::NetDeviceLocal(device_address address, int read_fd, int write_fd, SlotStack& free_slots,
                               SlotQueue& incoming, SlotQueue& outgoing)
    : NetDevice(address),
      _read_fd(read_fd),
      _write_fd(write_fd),
      _free_slots(&free_slots),
      _incoming(&incoming),
      _outgoing(&outgoing) {}

bool NetDeviceLocal::is_fd_set(fd_set* set) { return event_system::fd_is_set_checked(_read_fd, set); }

void NetDeviceLocal::register_fd(fd_set* read, fd_set*, fd_set*) {
    // Without an eventfd the end cannot be woken; its construction said so.
    if (_read_fd >= 0) {
        event_system::add_fd_checked(_read_fd, read);
    }
}

void NetDeviceLocal::on_event(uint8_t flags) {
    if ((flags & EVENT_READABLE) == 0) {
        return;
    }
    // Reading clears the count, so select stops reporting this end; the
    // queue, not the count, says how many frames wait.
    uint64_t count = 0;
    const ssize_t got = read(_read_fd, &count, sizeof(count));
    (void)got;  // nothing to clear (EAGAIN) is fine: the queue is walked regardless
    // Taking each slot off the queue before its delivery keeps room for frames
    // the handler sends back to this end; they are delivered in this same call.
    LocalFrameSlot* slot = nullptr;
    while (_incoming->pop(slot)) {
        deliver_frame(slot->frame);
        if (!_free_slots->full()) {
            _free_slots->push_back(slot);
        }
    }
}

int NetDeviceLocal::send_raw(const Frame& frame) {
    if (frame.data.len > LOCAL_FRAME_PAYLOAD_MAX || _free_slots->empty() || _outgoing->room() == 0) {
        return -1;
    }
    LocalFrameSlot* slot = (*_free_slots)[_free_slots->size - 1];
    _free_slots->size -= 1;

    slot->payload.clear();
    slot->payload.append(frame.data);
    slot->frame.protocol = frame.protocol;
    slot->frame.src = get_address();
    slot->frame.dst = frame.dst;
    slot->frame.data = slot->payload.as_const();
    _outgoing->push(slot);

    const uint64_t one = 1;
    return write(_write_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one)) ? 0 : -1;
}

}  // namespace orvanta::net_device
