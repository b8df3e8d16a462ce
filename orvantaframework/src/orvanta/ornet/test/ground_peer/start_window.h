#pragma once

// A node's start-up window as an attacker on its ground link meets it: a
// sender that is there before the program under test starts, the plain
// requests it sends, and the check of what the node sent back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::ground_peer {

class GroundPeer;

// From a thread of its own, one datagram every `every_us` to a UDP port on
// 127.0.0.1, whether anything listens there yet or not, until stopped.
class DatagramRepeater {
public:
    // `make(n)` gives the n-th datagram (from 0), so each send may differ.
    DatagramRepeater(uint16_t port, std::function<Bytes(uint64_t n)> make, int64_t every_us);
    ~DatagramRepeater();
    DatagramRepeater(const DatagramRepeater&) = delete;
    DatagramRepeater& operator=(const DatagramRepeater&) = delete;

    // False when the socket could not be had.
    bool ok() const { return _fd >= 0; }
    // Ends the sending; the count is final afterwards.
    void stop();
    // Datagrams handed to the system so far (a port nobody listens on yet
    // refuses some of them; they are not counted).
    uint64_t sent() const { return _sent.load(); }

private:
    void run(uint16_t port, int64_t every_us);

    int _fd = -1;
    std::function<Bytes(uint64_t)> _make;
    std::atomic<bool> _running{true};
    std::atomic<uint64_t> _sent{0};
    std::thread _thread;
};

// The datagram of a plain ORNet packet from `src` to `dst` holding one
// guarantor request: what a ground without a key sends.
Bytes plain_request_datagram(uint32_t src, uint32_t dst, uint32_t seq, uint8_t id, const Bytes& payload);

// The first record received so far that a node with a key must not send
// while the peer itself has asked nothing: a packet in the clear, one not
// from `node` to `ground`, or a response (to a request it should have
// refused). Empty when there is none.
std::string unsealed_or_answered(const GroundPeer& peer, uint32_t node, uint32_t ground);

}  // namespace orvanta::ground_peer
