#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/socket.h>

#include "orvanta/containers/slice.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_udp/inet_address.h"
#include "orvanta/serial/serial_encoder.h"

namespace orvanta::net_device {

// Frames in UDP datagrams: one frame per datagram behind a three-byte header
// (protocol, src, dst); the datagram's end ends the payload. One non-blocking
// IPv4 socket, bound to a listen address; every frame goes to one fixed
// destination.
class NetDeviceUDP : public NetDevice {
public:
    static constexpr size_t HEADER_SIZE = 3;
    static constexpr size_t DEFAULT_BUF_SIZE = 2048;

    // Payloads of up to buf_size bytes. The send buffer and a batch of
    // receive buffers are allocated here, once; no socket is created yet.
    NetDeviceUDP(size_t buf_size, device_address address);
    explicit NetDeviceUDP(device_address address) : NetDeviceUDP(DEFAULT_BUF_SIZE, address) {}
    ~NetDeviceUDP() override;

    // Creates the socket (address and port reuse on unless exclusive,
    // non-blocking) and binds it. On failure: one line, no socket, false.
    bool create_socket(const InetAddress& listen);
    // With `on`, sockets made from then on bind without address or port
    // reuse: the port is this device's alone, and a port another socket holds
    // is refused ("Address already in use") rather than shared, where the
    // kernel would split the peer's datagrams between the two.
    void set_exclusive(bool on) { _exclusive = on; }
    // Every later datagram goes there. Without one every send fails.
    void set_destination_address(const InetAddress& destination);

    int get_socket() const { return _socket; }
    const InetAddress& get_sender_inet_addr() const { return _sender; }
    InetAddress& get_sender_inet_addr() { return _sender; }

    bool is_fd_set(fd_set* set) override;
    // Read set only: sends go out at once.
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    // Reads the datagrams waiting on the socket, in batches, and hands on
    // their frames one at a time, in order.
    void on_event(uint8_t flags) override;
    // 0 when the whole datagram was sent; -1 without a socket or destination,
    // for a payload over the buffer size, or when sendto fails (a send that
    // would block loses the frame).
    int send_raw(const Frame& frame) override;

    virtual void do_read();

    // The frame a datagram carries: false for one no longer than the header,
    // which carries none. The payload points into `datagram`.
    static bool frame_from_datagram(ConstSlice<uint8_t> datagram, Frame& frame);

    // Datagrams taken from the socket with one system call.
    static constexpr size_t RECEIVE_BATCH = 8;
    // Batches read per readable event at most, so that a flooded socket
    // still lets the loop serve its other entries.
    static constexpr size_t BATCHES_PER_EVENT = 8;

protected:
    // Reads the waiting datagrams, a batch per system call, until the socket
    // has no more or BATCHES_PER_EVENT batches were read. For each datagram in
    // order: the sender is remembered, one too long for the buffer is dropped
    // with `name`'s line, and one with bytes is handed to `take` in the
    // receive slice. False after a failed read, with errno kept for the
    // caller's line.
    template <typename Take>
    bool receive_datagrams(const char* name, Take take);
    // One sendto of the send slice to the destination.
    ssize_t send_datagram();
    bool has_destination() const { return _destination.address.sin_family == AF_INET; }

    std::vector<uint8_t> _send_storage;
    std::vector<uint8_t> _receive_storage;  // RECEIVE_BATCH buffers
    int _socket = -1;
    Slice<uint8_t> _send;
    Slice<uint8_t> _receive;
    InetAddress _destination;
    InetAddress _sender;

private:
    bool _exclusive = false;

    // Points the receive slice at datagram i of the last batch and remembers
    // its sender; false for one too long for the buffer, dropped with a line.
    bool accept_datagram(size_t i, const char* name);

    // The sender's raw address of the last datagram: most datagrams come from
    // the same peer, so its text form is rebuilt only when it changes.
    sockaddr_storage _sender_raw{};
    socklen_t _sender_raw_len = 0;

    std::array<mmsghdr, RECEIVE_BATCH> _messages{};
    std::array<iovec, RECEIVE_BATCH> _vectors{};
    std::array<sockaddr_storage, RECEIVE_BATCH> _senders{};
};

// Frames in UDP datagrams in the serial framing (delimiters, escapes, CRC-32).
// A datagram is fed whole to the decoder, so one may carry several messages.
class NetDeviceUDPSerial : public NetDeviceUDP, public SerialEncoderHandlerI {
public:
    // Payloads of up to `size` bytes; the datagram buffers hold 2 x size + 3
    // bytes, room for a fully escaped message.
    NetDeviceUDPSerial(size_t size, device_address address);
    explicit NetDeviceUDPSerial(device_address address) : NetDeviceUDPSerial(DEFAULT_BUF_SIZE, address) {}

    int send_raw(const Frame& frame) override;
    void do_read() override;
    // From the decoder: the acceptance rule, then the device's handler.
    void on_frame(const Frame& frame) override;

    const SerialEncoderErrorStats& get_error_stats() const { return _stats; }

private:
    std::vector<uint8_t> _decoder_storage;
    Slice<uint8_t> _decoder;
    SerialEncoder _encoder;
    SerialEncoderErrorStats _stats{};
};

}  // namespace orvanta::net_device
