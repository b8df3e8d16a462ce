/*
 * Drives a CAN interface through a Linux raw socket. open() makes, configures and binds the socket
 * and hands it to adopt_socket; from then on the object owns the descriptor and closes it on
 * replacement or destruction. The fd_set and event methods tie it to a select loop: readable
 * events drain the socket into the base class's reassembly or the error log, and writable events
 * flush what is queued. While _socket is -1, reads, writes and registration do nothing.
 */
#include "orvanta/net_device_can/net_device_can.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/event_system/add_fd_checked.h"

namespace orvanta::net_device {

namespace {

// Closes `fd` without letting close() overwrite the errno that explains the
// failure being reported.
int close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace

NetDeviceCan::NetDeviceCan(std::string interface_name, device_address address, Receivers& receivers, TxRing& tx)
    : NetDeviceCanBase(address, receivers, tx, nullptr), _interface_name(std::move(interface_name)) {}

NetDeviceCan::~NetDeviceCan() {
    if (_socket >= 0) {
        ::close(_socket);
    }
}

int NetDeviceCan::open() {
    const int fd = create_can_socket(_interface_name);
    if (fd < 0) {
        debug("ERROR: creating CAN socket: %s", strerror(errno));
        return -1;
    }
    adopt_socket(fd);
    return 0;
}

void NetDeviceCan::adopt_socket(int fd) {
    // Adopting the descriptor already held must not close it, or the device would keep a dead one.
    if (_socket >= 0 && _socket != fd) {
        ::close(_socket);
    }
    _socket = fd;
}

int NetDeviceCan::create_can_socket(const std::string& interface_name) {
    // The kernel's interface names hold 15 characters; a longer one would be
    // cut and could name a different interface.
    if (interface_name.empty() || interface_name.size() >= IFNAMSIZ) {
        errno = ENODEV;
        return -1;
    }
    const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0) {
        return -1;
    }
    const unsigned index = if_nametoindex(interface_name.c_str());
    // Index 0 means no such interface. It must not reach bind, where it would select every CAN
    // interface instead of one.
    if (index == 0) {
        return close_keeping_errno(fd);
    }
    // A raw CAN socket delivers no error frames until this mask asks for them, so
    // handle_error_frame would otherwise never run.
    const can_err_mask_t error_classes = CAN_ERR_TX_TIMEOUT | CAN_ERR_CRTL | CAN_ERR_PROT | CAN_ERR_TRX |
                                         CAN_ERR_ACK | CAN_ERR_BUSOFF | CAN_ERR_BUSERROR;
    if (setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &error_classes, sizeof(error_classes)) != 0) {
        return close_keeping_errno(fd);
    }
    // Reading the flags first keeps the ones already set. do_read loops until read() has nothing
    // left, so a blocking socket would hang the caller there.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return close_keeping_errno(fd);
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    // Bound last, so that no frame arrives before the error mask and the non-blocking mode are in
    // place.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return close_keeping_errno(fd);
    }
    return fd;
}

int NetDeviceCan::apply_filters(const Slice<CanAcceptanceFilter>& filters) {
    if (_socket < 0) {
        errno = EBADF;
        return -1;
    }
    // Start-up work, so a vector is fine here.
    std::vector<can_filter> kernel_filters(filters.len);
    for (size_t i = 0; i < filters.len; ++i) {
        // Setting the extended flag in both id and mask demands extended frames, while the remote
        // flag in the mask alone demands that it be clear. For example, id 0xA00 with mask 0x1FE00
        // becomes id 0x80000A00 with mask 0xC001FE00.
        kernel_filters[i].can_id = (filters[i].id & CAN_EFF_MASK) | CAN_EFF_FLAG;
        kernel_filters[i].can_mask = (filters[i].mask & CAN_EFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG;
    }
    const socklen_t size = static_cast<socklen_t>(kernel_filters.size() * sizeof(can_filter));
    if (setsockopt(_socket, SOL_CAN_RAW, CAN_RAW_FILTER, kernel_filters.empty() ? nullptr : kernel_filters.data(),
                   size) != 0) {
        return -1;
    }
    return 0;
}

bool NetDeviceCan::is_fd_set(fd_set* set) { return event_system::fd_is_set_checked(_socket, set); }

void NetDeviceCan::register_fd(fd_set* read, fd_set* write, fd_set*) {
    if (_socket < 0) {
        return;
    }
    event_system::add_fd_checked(_socket, read);
    // A socket with room stays writable, so watching for that with nothing queued would wake the
    // loop again and again.
    if (has_queued_frames()) {
        event_system::add_fd_checked(_socket, write);
    }
}

void NetDeviceCan::on_event(uint8_t flags) {
    if (flags & EVENT_READABLE) {
        do_read();
    }
    if (flags & EVENT_WRITABLE) {
        do_write();
    }
}

void NetDeviceCan::do_read() {
    if (_socket < 0) {
        return;
    }
    can_frame raw{};
    for (;;) {
        const ssize_t n = ::read(_socket, &raw, sizeof(raw));
        if (n <= 0) {
            return;
        }
        if (static_cast<size_t>(n) < sizeof(raw)) {
            continue;  // not a whole CAN frame
        }
        // Tested first, since an error frame lacks the extended flag and the next branch would
        // drop it.
        if (raw.can_id & CAN_ERR_FLAG) {
            handle_error_frame(raw);
        } else if ((raw.can_id & CAN_RTR_FLAG) || !(raw.can_id & CAN_EFF_FLAG)) {
            continue;
        } else {
            handle_can_frame(to_netdev_frame(raw));
        }
    }
}

bool NetDeviceCan::do_write_from_buffer(TxRing& ring) {
    if (_socket < 0) {
        return ring.empty();
    }
    while (!ring.empty()) {
        // The frame is popped only after a whole write, so a failed one stays at the front and the
        // sending order holds.
        const can_frame raw = to_socketcan_frame(ring.front());
        const ssize_t n = ::write(_socket, &raw, sizeof(raw));
        if (n == static_cast<ssize_t>(sizeof(raw))) {
            ring.pop();
            continue;
        }
        // A short write sets no errno, so EIO stands in for it.
        const int err = n < 0 ? errno : EIO;
        // A full queue in the driver (ENOBUFS) or the socket (EAGAIN) clears by
        // itself; the rest leaves on the next writable event.
        if (err != ENOBUFS && err != EAGAIN && err != EWOULDBLOCK) {
            debug("ERROR: while writing to CAN socket: %s", strerror(err));
        }
        return false;
    }
    return true;
}

void NetDeviceCan::handle_error_frame(const can_frame& frame) {
    // The classes are separate bits and one frame may carry several, so each is tested on its own.
    const canid_t classes = frame.can_id & CAN_ERR_MASK;
    if (classes & CAN_ERR_TX_TIMEOUT) {
        debug("ERROR: tx timeout");
    }
    if (classes & CAN_ERR_BUSOFF) {
        debug("ERROR: BUSOFF");
    }
    if (classes & CAN_ERR_CRTL) {
        debug("ERROR: CAN controller error type=%u", unsigned{frame.data[1]});
    }
    if (classes & CAN_ERR_PROT) {
        debug("ERROR: CAN protocol error type=%u, location=%u", unsigned{frame.data[2]}, unsigned{frame.data[3]});
    }
    if (classes & CAN_ERR_TRX) {
        debug("ERROR: CAN transceiver error type=%u", unsigned{frame.data[4]});
    }
    if (classes & CAN_ERR_ACK) {
        debug("ERROR: CAN ACK error");
    }
    // Runs for every class, so CAN_ERR_BUSERROR, which has no line of its own, is logged too.
    if (classes != 0) {
        debug("ERROR: CAN bus error");
    }
}

CanFrame NetDeviceCan::to_netdev_frame(const can_frame& frame) {
    CanFrame out;
    out.id = frame.can_id & CAN_EFF_MASK;
    out.len = std::min<uint8_t>(frame.len, CAN_MAX_DLEN);
    memcpy(out.data, frame.data, CAN_MAX_DLEN);
    return out;
}

can_frame NetDeviceCan::to_socketcan_frame(const CanFrame& frame) {
    can_frame out{};
    // Without the extended flag the kernel would take this for a standard frame and use just 11
    // bits of the id.
    out.can_id = (frame.id & CAN_EFF_MASK) | CAN_EFF_FLAG;
    out.len = std::min<uint8_t>(frame.len, CAN_MAX_DLEN);
    memcpy(out.data, frame.data, CAN_MAX_DLEN);
    return out;
}

}  // namespace orvanta::net_device
