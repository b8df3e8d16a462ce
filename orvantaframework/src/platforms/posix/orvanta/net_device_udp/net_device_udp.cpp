/*
 * Carries frames over one non-blocking IPv4 UDP socket. A readable event goes from on_event to the
 * virtual do_read, which has receive_datagrams pull batches into preallocated slots and point
 * _receive at one datagram after another. The plain device reads a frame straight from the header.
 * The serial device feeds its decoder, which calls back into on_frame, and both paths end in
 * deliver_frame. Sending fills _send and hands it to send_datagram, so both create_socket and
 * set_destination_address must come before a send, while receiving needs just the socket.
 */
#include "orvanta/net_device_udp/net_device_udp.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/event_system/add_fd_checked.h"

namespace orvanta::net_device {

namespace {

constexpr const char* kName = "NetDeviceUDP";
constexpr const char* kSerialName = "NetDeviceUDPSerial";

bool set_option(int fd, int option) {
    const int one = 1;
    return setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one)) == 0;
}

}  // namespace

// The slices point into the two vectors, so the vectors are declared before them and must not be
// resized later. With a buf_size of 2048 a slot is 2051 bytes and the receive storage is 8 x 2051
// = 16408 bytes. The message headers point at this object's own _vectors, so the object has to
// stay where it was built.
NetDeviceUDP::NetDeviceUDP(size_t buf_size, device_address address)
    : NetDevice(address),
      _send_storage(buf_size + HEADER_SIZE, 0),
      _receive_storage(RECEIVE_BATCH * (buf_size + HEADER_SIZE), 0),
      _send{_send_storage.data(), 0, _send_storage.size()},
      _receive{_receive_storage.data(), 0, buf_size + HEADER_SIZE} {
    // These pointers are set once, since receiving does not change them; the name fields do change
    // and are refilled before each batch.
    for (size_t i = 0; i < RECEIVE_BATCH; ++i) {
        _vectors[i] = {_receive_storage.data() + i * _receive.capacity, _receive.capacity};
        _messages[i].msg_hdr.msg_iov = &_vectors[i];
        _messages[i].msg_hdr.msg_iovlen = 1;
    }
}

NetDeviceUDP::~NetDeviceUDP() {
    if (_socket >= 0) {
        ::close(_socket);
    }
}

// The old socket goes first, so its port is free again for the new bind. The price is that a
// failed call leaves the device without a socket even if it had a working one. _socket is set at
// the very end, after all steps have succeeded.
bool NetDeviceUDP::create_socket(const InetAddress& listen) {
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        debug_named(kName, "ERROR creating socket: %s", strerror(errno));
        return false;
    }
    // The line is written before the close, because close may overwrite errno.
    auto fail = [fd](const char* what) {
        debug_named(kName, "%s%s", what, strerror(errno));
        ::close(fd);
        return false;
    };
    // Both reuse options act at bind time, so they must be set before it.
    if (!_exclusive && !set_option(fd, SO_REUSEADDR)) {
        return fail("ERROR setting socket SO_REUSEADDR: ");
    }
    if (!_exclusive && !set_option(fd, SO_REUSEPORT)) {
        return fail("ERROR setting socket SO_REUSEPORT: ");
    }
    // F_SETFL replaces the whole flag set, so the current flags are read and kept. On a blocking
    // socket recvmmsg would wait until a full batch of eight had arrived and stall the event loop.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail("ERROR setting socket non-blocking mode: ");
    }
    if (::bind(fd, reinterpret_cast<const ::sockaddr*>(&listen.sockaddr()), sizeof(sockaddr_in)) < 0) {
        debug_named(kName, "ERROR binding to %s: %s", listen.to_s().c_str(), strerror(errno));
        ::close(fd);
        return false;
    }
    _socket = fd;
    return true;
}

void NetDeviceUDP::set_destination_address(const InetAddress& destination) {
    _destination = destination;
}

bool NetDeviceUDP::is_fd_set(fd_set* set) {
    // Without a socket there is no valid descriptor to test, so the answer is false.
    return _socket >= 0 && event_system::fd_is_set_checked(_socket, set);
}

void NetDeviceUDP::register_fd(fd_set* read, fd_set* write, fd_set* except) {
    (void)write;
    (void)except;
    if (_socket >= 0) {
        event_system::add_fd_checked(_socket, read);
    }
}

void NetDeviceUDP::on_event(uint8_t flags) {
    if ((flags & EVENT_READABLE) != 0) {
        do_read();
    }
}

ssize_t NetDeviceUDP::send_datagram() {
    return ::sendto(_socket, _send.data, _send.len, 0, reinterpret_cast<const ::sockaddr*>(&_destination.sockaddr()),
                    sizeof(sockaddr_in));
}

int NetDeviceUDP::send_raw(const Frame& frame) {
    if (_socket < 0 || !has_destination()) {
        return -1;
    }
    // The capacity is buf_size + 3, so the subtraction gives back buf_size: with 2048 a payload of
    // 2048 bytes passes and one of 2049 is refused before anything is written.
    if (frame.data.len > _send.capacity - HEADER_SIZE) {
        return -1;
    }
    _send.data[0] = frame.protocol;
    _send.data[1] = frame.src;
    _send.data[2] = frame.dst;
    // The length is set to the header's before the append, so the payload lands behind the three
    // bytes just written.
    _send.len = HEADER_SIZE;
    _send.append(frame.data);
    // A datagram goes out whole or not at all and has at least three bytes here, so a result below
    // 1 means failure.
    return send_datagram() < 1 ? -1 : 0;
}

template <typename Take>
bool NetDeviceUDP::receive_datagrams(const char* name, Take take) {
    // A handler may close or replace the socket while a batch is handed on;
    // the next batch then comes from the socket as it is now, or none.
    for (size_t batch = 0; batch < BATCHES_PER_EVENT && _socket >= 0; ++batch) {
        // The kernel overwrites msg_namelen with the length of the address it stored, so it is
        // reset to the full size before the slots are used again.
        for (size_t i = 0; i < RECEIVE_BATCH; ++i) {
            _messages[i].msg_hdr.msg_name = &_senders[i];
            _messages[i].msg_hdr.msg_namelen = sizeof(_senders[i]);
        }
        // MSG_TRUNC makes each length the datagram's real one, so one that
        // did not fit is seen and dropped instead of being taken as whole.
        const int n = ::recvmmsg(_socket, _messages.data(), RECEIVE_BATCH, MSG_TRUNC, nullptr);
        // With exactly 8 datagrams waiting, the first batch is full and the second call finds
        // nothing: EAGAIN is then the normal end of the drain, not an error.
        if (n < 0) {
            _receive.len = 0;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        // The slots belong to the device, so the rest of a batch survives the loss of the socket.
        // A handler must not start another read on this device, as that would overwrite the
        // datagrams still to be handed on.
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (accept_datagram(i, name) && _receive.len > 0) {
                take();
            }
        }
        // A short batch means the socket had no more, which saves a last call: 19 waiting
        // datagrams are read as 8, 8 and 3.
        if (static_cast<size_t>(n) < RECEIVE_BATCH) {
            break;
        }
    }
    return true;
}

bool NetDeviceUDP::accept_datagram(size_t i, const char* name) {
    const sockaddr_storage& from = _senders[i];
    const socklen_t from_len = _messages[i].msg_hdr.msg_namelen;
    // The length starts at 0, so the first IPv4 sender counts as a change. Just the from_len bytes
    // the kernel filled in are compared. This comes before the size check so that the line for a
    // dropped datagram can name its sender.
    if (from_len != _sender_raw_len || memcmp(&from, &_sender_raw, from_len) != 0) {
        _sender_raw = from;
        _sender_raw_len = from_len;
        const auto sender = InetAddress::from(reinterpret_cast<const ::sockaddr&>(from));
        if (sender) {
            _sender = *sender;
        } else {
            // Forget the raw address so the failure is reported for every
            // datagram it concerns.
            _sender_raw_len = 0;
            debug("Failed to get Inet Address from sockaddr");
        }
    }
    const size_t n = _messages[i].msg_len;
    _receive.data = static_cast<uint8_t*>(_vectors[i].iov_base);
    // MSG_TRUNC lets msg_len exceed the slot: a datagram of 2052 bytes for a slot of 2051 ends
    // here, with the slice emptied so its cut content cannot be used.
    if (n > _receive.capacity) {
        _receive.len = 0;
        debug_named(name, "ERROR: datagram of %zu bytes from %s dropped, buffer holds %zu", n, _sender.to_s().c_str(),
                    _receive.capacity);
        return false;
    }
    _receive.len = n;
    return true;
}

void NetDeviceUDP::do_read() {
    const bool read = receive_datagrams(kName, [this] {
        // The frame's payload points into the receive slot, which a later batch overwrites, so a
        // handler that keeps the data must copy it.
        Frame frame;
        if (frame_from_datagram(_receive.as_const(), frame)) {
            deliver_frame(frame);
        }
    });
    if (!read) {
        debug_named(kName, "read failed with error: %s", strerror(errno));
    }
}

bool NetDeviceUDP::frame_from_datagram(ConstSlice<uint8_t> datagram, Frame& frame) {
    // Three bytes are a header without payload and give no frame; four bytes give a payload of
    // one.
    if (datagram.len <= HEADER_SIZE) {
        return false;
    }
    frame.protocol = datagram.data[0];
    frame.src = datagram.data[1];
    frame.dst = datagram.data[2];
    frame.data = ConstSlice<uint8_t>{datagram.data + HEADER_SIZE, datagram.len - HEADER_SIZE};
    return true;
}

// The base adds its header size to 2 x size, so 2048 gives 4099 bytes for the send buffer and for
// each receive slot. The encoder works on _send and _decoder, so it is declared after the decoder
// slice and built last.
NetDeviceUDPSerial::NetDeviceUDPSerial(size_t size, device_address address)
    : NetDeviceUDP(2 * size, address),
      _decoder_storage(size, 0),
      _decoder{_decoder_storage.data(), 0, _decoder_storage.size()},
      _encoder(_send, _decoder, *this) {}

int NetDeviceUDPSerial::send_raw(const Frame& frame) {
    if (_socket < 0 || !has_destination()) {
        return -1;
    }
    // The slice still holds the previous message, which must not go out again.
    _send.clear();
    if (_encoder.encode(frame, _stats) == 0) {
        debug_named(kSerialName, "ERROR: encoding frame, payload_size=%u, buffer+size=%u",
                    static_cast<unsigned>(frame.data.len), static_cast<unsigned>(_send.capacity));
        return -1;
    }
    const ssize_t sent = send_datagram();
    // A failed sendto gives -1, which differs from the length as well, so one test covers both a
    // failure and a short send.
    if (sent != static_cast<ssize_t>(_send.len)) {
        debug_named(kSerialName, "ERROR: sendto, size=%u, sent=%ld", static_cast<unsigned>(_send.len),
                    static_cast<long>(sent));
        return -1;
    }
    return 0;
}

void NetDeviceUDPSerial::do_read() {
    // One decode call may report several frames, or none, through on_frame before it returns;
    // damage is counted in _stats and does not end the drain.
    if (!receive_datagrams(kSerialName, [this] { _encoder.decode(_receive.as_const(), _stats); })) {
        debug_named(kSerialName, "ERROR: read failed with error: %s", strerror(errno));
    }
}

void NetDeviceUDPSerial::on_frame(const Frame& frame) {
    deliver_frame(frame);
}

}  // namespace orvanta::net_device
