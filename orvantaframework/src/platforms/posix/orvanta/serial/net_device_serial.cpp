#include "orvanta/serial/net_device_serial.h"

#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/event_system/add_fd_checked.h"

namespace orvanta::net_device {

NetDeviceSerialBase::NetDeviceSerialBase(drivers::DataPort& port, Slice<uint8_t>& read_buffer,
                                         Slice<uint8_t>& encoder_output, Slice<uint8_t>& decoder_buffer,
                                         device_address address)
    : NetDevice(address),
      _port(port),
      _read_buffer(&read_buffer),
      _encoder_output(&encoder_output),
      _decoder_buffer(&decoder_buffer),
      _encoder(encoder_output, decoder_buffer, *this) {}

int NetDeviceSerialBase::send_raw(const Frame& frame) {
    const long encoded = _encoder.encode(frame, _error_stats);
    do_write();
    return encoded > 0 ? 0 : -1;
}

long NetDeviceSerialBase::do_write() {
    Slice<uint8_t>& out = *_encoder_output;
    if (out.len == 0) {
        return 0;
    }
    const long written = _port.write(out.data, out.len);
    // A refusal (-1, for instance a full line) took nothing: the bytes stay
    // queued for the next writable event.
    if (written <= 0) {
        return written;
    }
    const size_t taken = static_cast<size_t>(written) < out.len ? static_cast<size_t>(written) : out.len;
    memmove(out.data, out.data + taken, out.len - taken);
    out.len -= taken;
    return written;
}

long NetDeviceSerialBase::do_read() {
    Slice<uint8_t>& buf = *_read_buffer;
    long total = 0;
    for (;;) {
        const long n = _port.read(buf.data, buf.capacity);
        if (n <= 0) {
            return total == 0 && n < 0 ? -1 : total;
        }
        buf.len = static_cast<size_t>(n);
        total += n;
        _encoder.decode(buf.as_const(), _error_stats);
    }
}

void NetDeviceSerialBase::on_frame(const Frame& frame) { deliver_frame(frame); }

bool NetDeviceSerial::is_fd_set(fd_set* set) {
    const int fd = _port.get_fd();
    return fd >= 0 && event_system::fd_is_set_checked(fd, set);
}

void NetDeviceSerial::register_fd(fd_set* read, fd_set* write, fd_set* except) {
    (void)except;
    const int fd = _port.get_fd();
    if (fd < 0) {
        return;
    }
    event_system::add_fd_checked(fd, read);
    if (_encoder_output->len > 0) {
        event_system::add_fd_checked(fd, write);
    }
}

void NetDeviceSerial::on_event(uint8_t flags) {
    bool suspicious = false;
    if (flags & EVENT_READABLE) {
        // Readable with nothing to read is what a hung-up line looks like.
        suspicious = do_read() <= 0;
    }
    if ((flags & EVENT_WRITABLE) && _port.is_open()) {
        suspicious = do_write() < 0 || suspicious;
    }
    if (suspicious) {
        close_if_hung_up();
    }
}

void NetDeviceSerial::close_if_hung_up() {
    // A hung-up line stays readable and writable for select while every read
    // gives nothing and every write fails, so the loop would spin at full
    // speed: close the port once and let the device fall silent.
    if (_port.is_open() && !_port.is_connected()) {
        debug_named("NetDeviceSerial", "ERROR: port hung up, closing it");
        _port.close();
    }
}

}  // namespace orvanta::net_device
