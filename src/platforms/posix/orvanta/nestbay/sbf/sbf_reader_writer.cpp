/*
 * Talks to the receiver over one serial port in two ways that share a single 256-byte buffer.
 * Commands go out as text lines, and the bytes read back are searched for a "$R" reply; streamed
 * data is cut into CRC-checked binary blocks from the front of the same buffer. Initialisation has
 * to come first: it brings the receiver to command mode, drains old output and, on a COM link,
 * settles the rate. After that the caller alternates reads into the buffer with block extraction,
 * discarding each body before asking for the next.
 */
#include "orvanta/nestbay/sbf/sbf_reader_writer.h"

#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/containers/checksum.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::drivers::sbf {

namespace {

constexpr uint8_t SYNC_1 = 0x24;
constexpr uint8_t SYNC_2 = 0x40;
constexpr size_t HEADER_SIZE = 8;

uint16_t u16(const uint8_t* p) { return msgcodec::load<uint16_t>(p); }

// The end of the line that begins at or after `from`, or npos.
size_t line_end(const uint8_t* data, size_t len, size_t from) {
    for (size_t i = from; i < len; ++i) {
        if (data[i] == '\n') {
            return i;
        }
    }
    return static_cast<size_t>(-1);
}

// A reply line without its line feed and carriage return.
int printable_length(const uint8_t* begin, const uint8_t* end) {
    while (end > begin && (end[-1] == '\r' || end[-1] == '\n')) {
        --end;
    }
    return static_cast<int>(end - begin);
}

}  // namespace

// The pointer to `receiver_port` is kept, not the text, so the string has to outlive this object,
// as do the port, the counter and the parameter.
ReaderWriter::ReaderWriter(SerialPort& port, const char* receiver_port, PerfCount& errors,
                           ParameterFormatted<int32_t>& baudrate, const std::atomic<bool>* running)
    : _baudrate(baudrate),
      _port(port),
      _receiver_port(receiver_port),
      _errors(errors),
      _com(strncmp(receiver_port, "COM", 3) == 0),
      _running(running) {}

uint32_t ReaderWriter::get_target_baudrate() const {
    const int32_t wanted = _baudrate.get();
    return wanted == 0 ? DEFAULT_BAUDRATE : static_cast<uint32_t>(wanted);
}

// A COM link gets two attempts, first at 115200 and then at the configured rate; any other link
// gets one and leaves the port's rate alone. The half-second pause comes only after both COM
// attempts fail.
int ReaderWriter::init() {
    if (_com) {
        _port.configure(DEFAULT_BAUDRATE);
    }
    if (init_gnss() == 0) {
        return 0;
    }
    debug("ERROR: init failed");
    if (!_com) {
        return -1;
    }
    // The receiver may already run at the wanted rate.
    _port.configure(get_target_baudrate());
    if (init_gnss() == 0) {
        return 0;
    }
    debug("ERROR: init failed");
    sleep_us(500000);
    return -1;
}

int ReaderWriter::init_gnss() {
    _synchronised = false;
    static constexpr uint8_t COMMAND_MODE[] = {'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S'};
    if (write_raw(COMMAND_MODE, sizeof(COMMAND_MODE)) != static_cast<long>(sizeof(COMMAND_MODE))) {
        return -1;
    }
    // Output still streaming from an earlier session would otherwise sit in front of the first
    // reply.
    buf_port_reset();
    if (send_command("sdio,%s,CMD,none", _receiver_port) != 0) {
        return -1;
    }
    const uint32_t wanted = get_target_baudrate();
    // The command goes out at the old rate and the port follows afterwards, whatever the reply
    // was. With 230400 wanted and the port at 115200 this runs; on the second attempt of init()
    // the port is already at the wanted rate, so it is skipped.
    if (_com && wanted != _port.get_baudrate()) {
        (void)send_command("scs,%s,baud%i", _receiver_port, static_cast<int>(wanted));
        debug("set baudrate = %i", static_cast<int>(wanted));
        _port.configure(wanted);
        buf_port_reset();
    }
    return 0;
}

long ReaderWriter::write_raw(const uint8_t* data, size_t len) {
    const int64_t start = time_us();
    size_t done = 0;
    while (done < len) {
        const long n = _port.write(data + done, len - done);
        if (n < 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
        if (done == len) {
            break;
        }
        if (time_us() - start > WRITE_TIMEOUT_US || !keep_going()) {
            break;
        }
        if (n == 0) {
            sleep_us(_write_pause_us);
        }
    }
    return static_cast<long>(done);
}

void ReaderWriter::buf_port_reset() {
    sleep_us(50000);
    uint8_t scratch[BUFFER_SIZE];
    for (;;) {
        const long n = _port.read(scratch, sizeof(scratch));
        if (n < 0) {
            _port.close();
        }
        if (n <= 0) {
            break;
        }
    }
    _fill = 0;
}

long ReaderWriter::buf_port_read() {
    sleep_us(2000);
    // A full buffer would leave a read of length 0 and no progress, so its unclaimed bytes are
    // given up.
    if (_fill >= BUFFER_SIZE) {
        _fill = 0;
    }
    const long n = _port.read(_buffer + _fill, BUFFER_SIZE - _fill);
    if (n < 0) {
        _port.close();
        return -1;
    }
    _fill += static_cast<size_t>(n);
    return n;
}

// Shifts the rest to the front, so a body returned by read_messages() is no longer valid
// afterwards. Asking for more than is held just empties the buffer.
void ReaderWriter::buf_discard(size_t n) {
    if (n >= _fill) {
        _fill = 0;
        return;
    }
    memmove(_buffer, _buffer + n, _fill - n);
    _fill -= n;
}

void ReaderWriter::discard_before(size_t position) { buf_discard(position); }

int ReaderWriter::send_command_raw(ConstSlice<char> command) {
    if (command.len > COMMAND_SIZE) {
        return -1;
    }
    // send_command() formats straight into `_command`, so the copy is needed only for text from
    // elsewhere; the array's two spare bytes take the line ending.
    if (command.data != _command) {
        memmove(_command, command.data, command.len);
    }
    debug("cmd send: %.*s", static_cast<int>(command.len), _command);
    const bool query = command.len > 0 && _command[0] == 'g';
    _command[command.len] = '\r';
    _command[command.len + 1] = '\n';
    const size_t total = command.len + 2;
    if (write_raw(reinterpret_cast<const uint8_t*>(_command), total) != static_cast<long>(total)) {
        return -1;
    }

    const int64_t deadline = time_us() + REPLY_TIMEOUT_US;
    for (;;) {
        size_t start = static_cast<size_t>(-1);
        for (size_t i = 0; i + 1 < _fill; ++i) {
            if (_buffer[i] == '$' && _buffer[i + 1] == 'R') {
                start = i;
                break;
            }
        }
        if (start != static_cast<size_t>(-1)) {
            const size_t first = line_end(_buffer, _fill, start);
            // A query's answer is on a second line, so both must be complete. For "$R: gecm\r\n
            // answer\r\n" at the front, `first` is 9 and `last` is 19, and 20 bytes are dropped.
            const size_t last = (first != static_cast<size_t>(-1) && query) ? line_end(_buffer, _fill, first + 1) : first;
            if (last != static_cast<size_t>(-1)) {
                const uint8_t* line = _buffer + start;
                const int line_len = printable_length(line, _buffer + first);
                const bool refused = first - start > 2 && line[2] == '?';
                if (refused) {
                    debug("cmd ERROR: %.*s", line_len, reinterpret_cast<const char*>(line));
                } else {
                    debug("cmd OK: %.*s", line_len, reinterpret_cast<const char*>(line));
                    if (query) {
                        const uint8_t* second = _buffer + first + 1;
                        debug("%.*s", printable_length(second, _buffer + last), reinterpret_cast<const char*>(second));
                    }
                }
                buf_discard(last + 1);
                return refused ? -1 : 0;
            }
            // The reply has begun but is not whole: moving it to the front leaves the most room
            // for the rest.
            discard_before(start);
        } else if (_fill > 0) {
            // A '$' at the end may begin the reply.
            discard_before(_buffer[_fill - 1] == '$' ? _fill - 1 : _fill);
        }
        if (time_us() > deadline || !keep_going()) {
            debug("cmd ERROR: timeout waiting reply");
            return -1;
        }
        (void)buf_port_read();
    }
}

ConstSlice<uint8_t> ReaderWriter::read_messages(uint16_t& id, bool& found) {
    found = false;
    while (_fill > 7) {
        if (_buffer[0] != SYNC_1 || _buffer[1] != SYNC_2) {
            // Only the first bad sync after a good block is counted; the search that follows moves
            // on a byte at a time in silence.
            if (_synchronised) {
                _synchronised = false;
                debug("bad sync: 0x%02x%02x != 0x%02x%02x", unsigned{_buffer[0]}, unsigned{_buffer[1]},
                      unsigned{SYNC_1}, unsigned{SYNC_2});
                _errors.count++;
            }
            buf_discard(1);
            continue;
        }
        const uint16_t length = u16(_buffer + 6);
        // A block shorter than its header or longer than the buffer cannot
        // be one: a framing error, resynchronised one byte further on.
        if (length < HEADER_SIZE || length > BUFFER_SIZE) {
            _synchronised = false;
            _errors.count++;
            buf_discard(1);
            continue;
        }
        if (_fill < length) {
            break;
        }
        const uint16_t crc = crc16_ccitt(_buffer + 4, length - 4u, 0);
        const uint16_t received = u16(_buffer + 2);
        if (crc != received) {
            debug("CRC error: %02x != %02x", unsigned{crc}, unsigned{received});
            _errors.count++;
            buf_discard(length);
            continue;
        }
        _synchronised = true;
        id = u16(_buffer + 4);
        // Dropping the header puts the body at the front, and the slice points into the buffer
        // itself. The body must be discarded before the next call, or its bytes would be taken for
        // a header.
        buf_discard(HEADER_SIZE);
        found = true;
        return ConstSlice<uint8_t>{_buffer, length - HEADER_SIZE};
    }
    return {};
}

}  // namespace orvanta::drivers::sbf
