// Feeds the input as the byte stream of a serial line to a frame device, in
// pieces whose sizes come from the input's first bytes, so that frames, escapes
// and delimiters are cut at every place. Every frame delivered must fit the
// decoder buffer and survive being framed and deframed again unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "orvanta/containers/slice.h"
#include "orvanta/drivers/data_port.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/serial/serial_encoder.h"

namespace {

using namespace orvanta;
using namespace orvanta::net_device;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "serial deframing: %s\n", what);
    abort();
}

// Hands out the stream in pieces; a piece of size 0 ends one read burst, as
// an empty port does (never twice in a row, so the stream always drains).
class ChunkedPort : public drivers::DataPort {
public:
    ChunkedPort(std::span<const uint8_t> stream, std::span<const uint8_t> sizes) : _stream(stream), _sizes(sizes) {}

    long write(const uint8_t*, size_t len) override { return static_cast<long>(len); }
    long read(uint8_t* buf, size_t len) override {
        if (_pos == _stream.size()) {
            return 0;
        }
        size_t piece = _sizes.empty() ? len : _sizes[_turn++ % _sizes.size()];
        if (piece == 0 && !_paused) {
            _paused = true;
            return 0;
        }
        _paused = false;
        piece = piece == 0 ? len : piece;
        const size_t n = std::min({piece, len, _stream.size() - _pos});
        memcpy(buf, _stream.data() + _pos, n);
        _pos += n;
        return static_cast<long>(n);
    }
    void close() override {}
    bool is_open() const override { return true; }
    int get_fd() const override { return -1; }

    bool drained() const { return _pos == _stream.size(); }

private:
    std::span<const uint8_t> _stream;
    std::span<const uint8_t> _sizes;
    size_t _pos = 0;
    size_t _turn = 0;
    bool _paused = false;
};

// Frames the delivered frame again and deframes it with a fresh decoder.
class RoundTrip : public SerialEncoderHandlerI {
public:
    explicit RoundTrip(size_t body_size)
        : _out_storage(2 * body_size + 2), _body_storage(body_size), _out{_out_storage.data(), 0, _out_storage.size()},
          _body{_body_storage.data(), 0, _body_storage.size()}, _encoder(_out, _body, *this) {}

    void check(const Frame& frame) {
        SerialEncoderErrorStats stats{};
        _out.len = 0;
        _body.len = 0;
        if (_encoder.encode(frame, stats) <= 0) {
            fail("a delivered frame does not frame again");
        }
        _expected = &frame;
        _seen = 0;
        _encoder.decode(_out.as_const(), stats);
        if (_seen != 1 || stats.crc_not_match != 0 || stats.decoder_buffer_overflow != 0) {
            fail("a framed frame does not deframe to one frame");
        }
    }

    void on_frame(const Frame& frame) override {
        ++_seen;
        if (frame.protocol != _expected->protocol || frame.src != _expected->src || frame.dst != _expected->dst ||
            frame.data.len != _expected->data.len ||
            (frame.data.len != 0 && memcmp(frame.data.data, _expected->data.data, frame.data.len) != 0)) {
            fail("the frame changed on its way round");
        }
    }

private:
    std::vector<uint8_t> _out_storage;
    std::vector<uint8_t> _body_storage;
    Slice<uint8_t> _out;
    Slice<uint8_t> _body;
    SerialEncoder _encoder;
    const Frame* _expected = nullptr;
    int _seen = 0;
};

class Checker : public NetDeviceMessageHandlerI {
public:
    explicit Checker(size_t body_size) : _body_size(body_size), _round_trip(body_size) {}

    void on_frame(NetDevice& device, const Frame& frame) override {
        if (!NetDevice::accepts(device.get_address(), frame.dst)) {
            fail("a frame for another address was delivered");
        }
        if (frame.data.len + SERIAL_FRAME_BODY_HEADER > _body_size) {
            fail("a frame longer than the decoder buffer");
        }
        _round_trip.check(frame);
    }

private:
    size_t _body_size;
    RoundTrip _round_trip;
};

// The two sizes the programs use: the local link's and the device factory's.
constexpr size_t kBodySizes[] = {512, 2048};
constexpr size_t kReadSize = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const size_t body_size = kBodySizes[in.take<uint8_t>() & 1];
    const device_address address = in.take<uint8_t>();
    const std::span<const uint8_t> sizes = in.take_sized_bytes(16);
    const std::span<const uint8_t> stream = in.take_rest();

    ChunkedPort port(stream, sizes);
    std::vector<uint8_t> read_storage(kReadSize), output_storage(2 * body_size), body_storage(body_size);
    Slice<uint8_t> read_buffer{read_storage.data(), 0, read_storage.size()};
    Slice<uint8_t> output{output_storage.data(), 0, output_storage.size()};
    Slice<uint8_t> body{body_storage.data(), 0, body_storage.size()};
    NetDeviceSerial device(port, read_buffer, output, body, address);
    Checker checker(body_size);
    device.set_handler(&checker);
    // Each call reads until the port has nothing more; a piece of size 0
    // makes it return early, so the decoder's state crosses calls too.
    for (size_t calls = 0; !port.drained() && calls <= 2 * stream.size() + 2; ++calls) {
        if (device.do_read() < 0) {
            fail("reading a working port failed");
        }
    }
    if (!port.drained()) {
        fail("the device stopped reading a port that had bytes");
    }
    return 0;
}
